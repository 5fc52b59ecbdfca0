// The request on the wire, the read loop with its pump, reply headers and
// proxies, each against a loopback server that records bytes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "tests/net/http_fixture.h"
#include "tests/net/loopback_server.h"
#include "tests/net/wire.h"

namespace qyx::testing {
namespace {

using namespace std::chrono_literals;

// The raw request is compared byte for byte: after head_start come the default lines in the order
// Accept, Referer, Accept-Language, the Referer carries the full URL, and a blank line ends the
// head with nothing after it.
TEST_F(HttpTest, PlainGetIsExactOnTheWire) {
    LoopbackServer server(reply_with(ok_reply("hello")));
    std::string url = server.url("/list/xiaohua/1.html?x=1");
    ByteBlock body = http_request(Text(url.c_str()));
    EXPECT_EQ(bytes(body), "hello");
    auto reqs = server.requests();
    // ASSERT rather than EXPECT, so the test stops before reqs[0] is read when the server recorded
    // no request or more than one.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw, head_start("GET /list/xiaohua/1.html?x=1 HTTP/1.1", server) + kAcceptLine +
                               referer(url) + kLanguageLine + "\r\n");
}

// One caller header case: name becomes the test name, extra is the caller's header text passed as
// the fourth argument, and rest is the expected head after head_start.
struct HeaderCase {
    const char* name;
    const char* extra;
    // What follows the User-Agent line; %R stands for the Referer line.
    std::string rest;
};

// gtest prints a parameter through PrintTo in failure messages, so a failing case shows its name
// instead of raw struct bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Derives from HttpTest as well, so each case gets the settings save and restore around it.
class CallerHeaders : public HttpTest, public ::testing::WithParamInterface<HeaderCase> {};

// The caller's lines come straight after head_start, and a default line is left out when the
// caller already has that header name in any letter case; the other defaults keep their order
// after the caller's lines.
TEST_P(CallerHeaders, ComeFirstAndReplaceTheDefaults) {
    LoopbackServer server(reply_with(ok_reply("")));
    std::string url = server.url("/x");
    http_request(Text(url.c_str()), std::nullopt, std::nullopt, Text(GetParam().extra));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string rest = GetParam().rest;
    // Only the first %R is replaced. Cases without one, such as UpperCaseReferer, expect no
    // Referer line at all.
    if (auto at = rest.find("%R"); at != std::string::npos) rest.replace(at, 2, referer(url));
    // head is compared instead of raw, and it ends with the blank line, hence the closing \r\n.
    EXPECT_EQ(reqs[0].head, head_start("GET /x HTTP/1.1", server) + rest + "\r\n");
}

// Example: UpperCaseReferer sends REFERER plus X-A, so the expected head keeps the Accept and
// Accept-Language defaults but drops the Referer default.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallerHeaders,
    ::testing::Values(
        HeaderCase{"LowerCaseAccept", "accept: text/plain\r\n", std::string("accept: text/plain\r\n%R") + kLanguageLine},
        HeaderCase{"UpperCaseReferer", "REFERER: elsewhere\r\nX-A: 1\r\n",
                   std::string("REFERER: elsewhere\r\nX-A: 1\r\n") + kAcceptLine + kLanguageLine},
        HeaderCase{"OwnLanguage", "Accept-Language: en\r\n", std::string("Accept-Language: en\r\n") + kAcceptLine + "%R"},
        // "Accept:" without the space is not the name the test looks for.
        HeaderCase{"AcceptWithoutSpace", "Accept:text/html\r\n", std::string("Accept:text/html\r\n") + kAcceptLine + "%R" + kLanguageLine},
        // A line with an empty value still goes out.
        HeaderCase{"EmptyValue", "X-Empty:\r\n", std::string("X-Empty:\r\n") + kAcceptLine + "%R" + kLanguageLine},
        HeaderCase{"NoneGiven", "", std::string(kAcceptLine) + "%R" + kLanguageLine},
        // The caller's text is the whole head here; its bare line end must
        // not add an empty line, which would end the head early.
        HeaderCase{"LastLineEndsInBareLf", "Accept: a\r\nReferer: b\r\nAccept-Language: c\n",
                   "Accept: a\r\nReferer: b\r\nAccept-Language: c\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// method and body are passed as given or left out. request_line is what the server must see, and
// sends_body says whether form lines, Content-Length and the body follow.
struct VerbCase {
    const char* name;
    std::optional<Text> method;
    std::optional<Text> body;
    std::string request_line;
    bool sends_body;
};

void PrintTo(const VerbCase& c, std::ostream* os) { *os << c.name; }

class Verbs : public HttpTest, public ::testing::WithParamInterface<VerbCase> {};

// Only POST in any letter case is kept and written exactly as given. Every other method, including
// an empty or left-out one, becomes GET, and its body is dropped.
TEST_P(Verbs, SettleTheRequestLineAndBody) {
    const VerbCase& c = GetParam();
    LoopbackServer server(reply_with(ok_reply("done")));
    std::string url = server.url("/list/link/add_messages.asp");
    ByteBlock reply = http_request(Text(url.c_str()), c.method, std::nullopt, std::nullopt, c.body);
    EXPECT_EQ(bytes(reply), "done");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string expected = head_start(c.request_line, server) + kAcceptLine + referer(url) + kLanguageLine;
    // A left-out body counts as empty here, so body.size() below is 0 for it.
    std::string body = c.body ? c.body->str() : "";
    // Example: MixedPost with "a=1" expects kFormLines, then "Content-Length: 3", the blank line,
    // and the three body bytes right after it.
    if (c.sends_body) {
        expected += kFormLines;
        expected += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        // With no body sent, the head just ends with the blank line and the raw request stops
        // there.
        expected += "\r\n";
    }
    EXPECT_EQ(reqs[0].raw, expected);
}

// PostX shows that a method which only starts with POST still turns into GET.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verbs,
    ::testing::Values(VerbCase{"Put", Text("PUT"), kBody29, "GET /list/link/add_messages.asp HTTP/1.1", false},
                      VerbCase{"LowerGet", Text("get"), kBody29, "GET /list/link/add_messages.asp HTTP/1.1", false},
                      VerbCase{"Empty", Text(""), kBody29, "GET /list/link/add_messages.asp HTTP/1.1", false},
                      VerbCase{"LeftOut", std::nullopt, kBody29, "GET /list/link/add_messages.asp HTTP/1.1", false},
                      VerbCase{"PostX", Text("POSTX"), kBody29, "GET /list/link/add_messages.asp HTTP/1.1", false},
                      VerbCase{"Post", Text("POST"), kBody29, "POST /list/link/add_messages.asp HTTP/1.1", true},
                      VerbCase{"LowerPost", Text("post"), kBody29, "post /list/link/add_messages.asp HTTP/1.1", true},
                      VerbCase{"MixedPost", Text("pOsT"), Text("a=1"), "pOsT /list/link/add_messages.asp HTTP/1.1", true},
                      // An empty body is neither announced nor sent.
                      VerbCase{"PostEmptyBody", Text("POST"), Text(""), "POST /list/link/add_messages.asp HTTP/1.1", false},
                      VerbCase{"PostNoBody", Text("POST"), std::nullopt, "POST /list/link/add_messages.asp HTTP/1.1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The length is checked first, so a change to kBody29 fails here plainly instead of as a wrong
// Content-Length.
TEST_F(HttpTest, ContentLengthOf29ByteBody) {
    ASSERT_EQ(kBody29.length(), 29);
    LoopbackServer server(reply_with(ok_reply("")));
    http_request(Text(server.url("/f").c_str()), Text("POST"), std::nullopt, std::nullopt, kBody29);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The leading \r\n makes the match a whole header line, not the tail of some other header
    // name.
    EXPECT_NE(reqs[0].head.find("\r\nContent-Length: 29\r\n"), std::string::npos);
    EXPECT_EQ(reqs[0].body, kBody29.str());
    // With no Expect header in the head, the body follows at once instead of waiting for an
    // interim reply.
    EXPECT_EQ(reqs[0].head.find("Expect"), std::string::npos);
}

// Body size and the number of event_pump calls expected for it.
struct PumpCase {
    std::size_t body_size;
    int pumps;  // one before every read, the last (empty) read included
};

void PrintTo(const PumpCase& c, std::ostream* os) { *os << c.body_size << " bytes"; }

class ReadLoop : public HttpTest, public ::testing::WithParamInterface<PumpCase> {};

// Besides counting pump calls, this checks that the server has already recorded the request when
// the first pump runs.
TEST_P(ReadLoop, PumpsBeforeEveryRead) {
    std::string body(GetParam().body_size, '\0');
    // i * 7 gives each position a different byte, including zeros, so lost, reordered or truncated
    // bytes change the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    LoopbackServer server(reply_with(ok_reply(body)));
    int pumps = 0;
    bool request_sent_before_first_pump = false;
    http_settings().event_pump = [&] {
        if (pumps++ == 0) request_sent_before_first_pump = server.requests().size() == 1;
    };
    ByteBlock got = http_request(Text(server.url("/").c_str()));
    EXPECT_EQ(bytes(got), body);
    EXPECT_EQ(pumps, GetParam().pumps);
    EXPECT_TRUE(request_sent_before_first_pump);
}

// Reads take at most 512 bytes and each read, including the final empty one, pumps once. 0 bytes
// gives 1 pump, 512 gives 2, and 513 gives 3 (512 bytes, then 1 byte, then the empty read).
INSTANTIATE_TEST_SUITE_P(Cases, ReadLoop,
                         ::testing::Values(PumpCase{0, 1}, PumpCase{1, 2}, PumpCase{512, 2}, PumpCase{513, 3},
                                           PumpCase{1024, 3}),
                         [](const auto& info) { return "Body" + std::to_string(info.param.body_size); });

// 300000 / 512 is 585 in integer division, but 586 reads are needed for the data and one empty
// read ends it, so at least 587 pumps. Short reads can only add more, so this is a lower bound.
TEST_F(HttpTest, LongBodyArrivesWholeInReadsOfAtMost512) {
    std::string body(300000, 'x');
    // Every 97th byte is set from its index, so the body is not uniform and misplaced data shows.
    for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>(i);
    LoopbackServer server(reply_with(ok_reply(body)));
    int pumps = 0;
    http_settings().event_pump = [&] { ++pumps; };
    ByteBlock got = http_request(Text(server.url("/").c_str()));
    EXPECT_EQ(bytes(got), body);
    EXPECT_GE(pumps, static_cast<int>(body.size() / 512) + 2);
}

// Three chunks arrive apart, one of them a single space, then the zero chunk. Their data must be
// joined without any chunk-size lines.
TEST_F(HttpTest, ChunkedReplyIsJoined) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        c.send("5\r\nhello\r\n");
        c.pause(30ms);
        c.send("1\r\n \r\n");
        c.pause(30ms);
        c.send("5\r\nworld\r\n0\r\n\r\n");
        // true keeps the connection open, so the reply's end comes from the zero chunk, not from a
        // close.
        return true;
    });
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), "hello world");
}

// Content-Length promises 1000 bytes but only 500 come before the close. The call returns those
// 500 instead of failing.
TEST_F(HttpTest, ServerClosingMidBodyGivesWhatArrived) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'a'));
        c.pause(30ms);
        c.send(std::string(200, 'b'));
        return false;
    });
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), std::string(300, 'a') + std::string(200, 'b'));
}

// The 100 Continue reply is skipped. The headers returned are the final reply's lines without its
// blank line.
TEST_F(HttpTest, InterimReplyIsNotTheReply) {
    LoopbackServer server(reply_with("HTTP/1.1 100 Continue\r\n\r\n" + ok_reply("final")));
    Text headers;
    ByteBlock got = http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, &headers);
    EXPECT_EQ(bytes(got), "final");
    EXPECT_EQ(headers.str(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
}

// HTTP/1.0 without Content-Length: the body ends only when the server closes. 1500 bytes need
// several 512-byte reads.
TEST_F(HttpTest, BodyEndedByClosingTheConnection) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.0 200 OK\r\n\r\n" + std::string(1500, 'c'));
        return false;
    });
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), std::string(1500, 'c'));
}

// A 404 status does not drop the body: the caller gets it like any other reply.
TEST_F(HttpTest, ErrorStatusReturnsItsBody) {
    LoopbackServer server(reply_with("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"));
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), "not found");
}

// A failed connection overwrites the caller's headers ("old") with 1024 spaces and still pumps
// once.
TEST_F(HttpTest, NoConnectionGivesEmptyBlockAndBlankHeaders) {
    int pumps = 0;
    http_settings().event_pump = [&] { ++pumps; };
    Text headers("old");
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    ByteBlock got = http_request(Text(url.c_str()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &headers);
    EXPECT_TRUE(got.absent());
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
    EXPECT_EQ(pumps, 1);  // the one read that returns nothing
}

TEST_F(HttpTest, HostThatCurlWouldReadDifferentlyIsNotContacted) {
    LoopbackServer server(reply_with(ok_reply("should not be asked")));
    // url_host gives "user@127.0.0.1" and "127.0.0.1?q": names no server has.
    for (std::string url : {"http://user@" + server.host() + "/", "http://127.0.0.1?q:" + std::to_string(server.port()) + "/"}) {
        Text headers("untouched");
        EXPECT_TRUE(http_request(Text(url.c_str()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &headers)
                        .absent());
        EXPECT_EQ(headers.str(), "untouched");
    }
    // Zero connections means both URLs were refused before any connect, and their headers stayed
    // as they were, unlike the connection failure above.
    EXPECT_EQ(server.connections(), 0);
}

// The server reads until the client closes and never answers. The call must end no earlier than
// the 300 ms limit and with blank headers.
TEST_F(HttpTest, ServerThatNeverAnswersEndsAtTheStallLimit) {
    stall_limit(300ms);
    LoopbackServer server([](Connection& c, const Request&) {
        c.wait_for_close();
        return false;
    });
    Text headers;
    auto start = std::chrono::steady_clock::now();
    ByteBlock got = http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, &headers);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.absent());
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
    expect_waited_for(took, 300ms);
}

TEST_F(HttpTest, ConnectThatHangsEndsAtTheLimit) {
    // A listener whose accept queue is full drops further handshakes, so the
    // connect neither succeeds nor fails.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 in addr lets the kernel choose a free port, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Backlog 0 keeps the accept queue as short as it can be, and nothing ever calls accept on
    // this listener.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // filler takes the one queue place and is never accepted, so the connect made by http_request
    // is left hanging.
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The limit is set after the sockets are ready, so only the hanging connect is timed.
    stall_limit(300ms);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(http_request(Text(url.c_str())).absent());
    expect_waited_for(std::chrono::steady_clock::now() - start, 300ms);
    ::close(filler);
    ::close(listener);
}

TEST_F(HttpTest, StallLimitIsNotACapOnASlowReply) {
    // The reply takes about 1.6 s in all, each gap far inside the limit even
    // on a loaded machine.
    stall_limit(1000ms);
    LoopbackServer server([](Connection& c, const Request&) {
        std::string reply = ok_reply("0123456789");
        // Header bytes and body bytes alike trickle in.
        for (char ch : reply) {
            // The reply is 49 bytes sent one at a time, each followed by a 35 ms pause. That is
            // well over the 1000 ms limit in total, while no single gap comes near it.
            if (!c.send(std::string(1, ch)) || !c.pause(35ms)) break;
        }
        // If pause returns false because the server is stopping, the loop breaks early.
        return true;
    });
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), "0123456789");
}

// Only 7 of the promised 100 bytes arrive before the server goes quiet. After the stall limit, the
// call returns those 7.
TEST_F(HttpTest, StalledBodyReturnsWhatArrived) {
    stall_limit(300ms);
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        c.wait_for_close();
        return false;
    });
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), "partial");
}

// Selects whether the reply's header text fits the 1024-byte buffer with its terminating zero.
struct ReplyHeaderCase {
    std::size_t filler;  // length of one X-Fill value, to land on either side of the limit
    bool fits;
};

void PrintTo(const ReplyHeaderCase& c, std::ostream* os) { *os << "filler " << c.filler; }

class ReplyHeaders : public HttpTest, public ::testing::WithParamInterface<ReplyHeaderCase> {};

TEST_P(ReplyHeaders, FitInto1023BytesOrAreBlanks) {
    // "HTTP/1.1 200 OK\r\n" (17) + "Content-Length: 2\r\n" (19) + "X-Fill: " (8) + filler + "\r\n" (2)
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Fill: " + std::string(GetParam().filler, 'f') + "\r\n";
    LoopbackServer server(reply_with(head + "\r\nok"));
    Text headers("previous");
    ByteBlock got = http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, &headers);
    EXPECT_EQ(bytes(got), "ok");
    // Headers that fit come back exactly as sent, without the blank line. Headers that do not fit
    // replace "previous" with 1024 spaces, yet the body still arrives.
    EXPECT_EQ(headers.str(), GetParam().fits ? head : std::string(1024, ' '));
}

// The fixed parts come to 17 + 19 + 8 + 2 = 46 bytes, so a 977-byte filler makes 1023 bytes and
// 978 makes 1024.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyHeaders,
                         ::testing::Values(ReplyHeaderCase{10, true},
                                           ReplyHeaderCase{1023 - 46, true},   // 1023 bytes: fits with its zero
                                           ReplyHeaderCase{1024 - 46, false},  // 1024 bytes: does not
                                           ReplyHeaderCase{5000, false}),
                         [](const auto& info) { return "Filler" + std::to_string(info.param.filler); });

// The server ends lines with bare LF. The headers returned end every line with CRLF instead.
TEST_F(HttpTest, ReplyHeadersEndEachLineWithCrLf) {
    LoopbackServer server(reply_with("HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nok"));
    Text headers;
    ByteBlock got = http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, &headers);
    EXPECT_EQ(bytes(got), "ok");
    EXPECT_EQ(headers.str(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: b\r\n");
}

// The trailer lines after the zero chunk must not be appended to, or replace, the headers.
TEST_F(HttpTest, TrailersDoNotReplaceTheReplyHeaders) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n";
    LoopbackServer server(reply_with(head + "\r\n5\r\nhello\r\n0\r\nX-Sum: 5\r\nX-More: 6\r\n\r\n"));
    Text headers;
    ByteBlock got = http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, &headers);
    EXPECT_EQ(bytes(got), "hello");
    EXPECT_EQ(headers.str(), head);
}

TEST_F(HttpTest, RequestTargetIsUrlPathExactly) {
    // Bytes of GBK text, a space, a fragment, and escapes in both letter cases:
    // none of them is re-encoded, dropped or refused.
    const std::string path = "/list/\xD6\xD0\xCE\xC4 a.html?q=\xB0\xA1&r=%7e%7E#top";
    LoopbackServer server(reply_with(ok_reply("exact")));
    std::string url = server.url(path);
    EXPECT_EQ(bytes(http_request(Text(url.c_str()))), "exact");
    // The same URL is sent again through a proxy, which must get the full URL as its target
    // instead of the path.
    LoopbackServer proxy(reply_with(ok_reply("proxied")));
    EXPECT_EQ(bytes(http_request(Text(url.c_str()), std::nullopt, Text(proxy.host().c_str()))), "proxied");

    ASSERT_EQ(server.requests().size(), 1u);
    // starts_with checks the request line byte for byte, including the space, the GBK bytes, the
    // escapes and the #top fragment.
    EXPECT_TRUE(server.requests()[0].head.starts_with("GET " + path + " HTTP/1.1\r\n")) << server.requests()[0].head;
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].head.starts_with("GET " + url + " HTTP/1.1\r\n")) << proxy.requests()[0].head;
}

TEST_F(HttpTest, UrlWithALineBreakIsNotSent) {
    // The path would end the request line early, and the whole URL goes into
    // the Referer line: either way the rest would be header lines.
    LoopbackServer server(reply_with(ok_reply("should not be asked")));
    const std::string at = server.host();
    const std::string port = std::to_string(server.port());
    // A CR, LF or CRLF is placed in the path, in the host, before the port and in the query, plus
    // one URL with no scheme. Every one must be refused without connecting.
    for (const std::string& url :
         {server.url("/a\r\nX-Evil: 1"), server.url("/a\nb"), server.url("/a\rb"),
          "http://" + at + "\r\nX-Injected: 1/p", "http://" + at + "\nX-Injected: 1/p",
          "http://" + at + "\rX-Injected: 1/p", "http://127.0.0.1\r\nX-Injected: 1:" + port + "/p",
          "http://127.0.0.1:" + port + "?\nX-Injected: 1", at + "\nX-Injected: 1/p"}) {
        Text headers("untouched");
        EXPECT_TRUE(http_request(Text(url.c_str()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &headers)
                        .absent())
            << url;
        EXPECT_EQ(headers.str(), "untouched");
    }
    // No URL above reached the server at all.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpTest, GivenProxyCarriesTheRequest) {
    LoopbackServer proxy(reply_with(ok_reply("via proxy")));
    // Nothing listens at the origin: only the proxy can answer.
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x?y";
    ByteBlock got = http_request(Text(url.c_str()), std::nullopt, Text(proxy.host().c_str()));
    EXPECT_EQ(bytes(got), "via proxy");
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The proxy gets the absolute URL as the request target, and the Referer line still carries
    // the full URL.
    EXPECT_TRUE(reqs[0].head.starts_with("GET " + url + " HTTP/1.1\r\n")) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find(referer(url)), std::string::npos);
}

// An empty proxy text is treated like none: the request goes straight to the server with only the
// path as its target.
TEST_F(HttpTest, EmptyProxyGoesDirect) {
    LoopbackServer server(reply_with(ok_reply("direct")));
    EXPECT_EQ(bytes(http_request(Text(server.url("/d").c_str()), std::nullopt, Text(""))), "direct");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].head.starts_with("GET /d HTTP/1.1\r\n"));
}

// A request made from inside the event pump must finish whole, and the outer request must still
// finish whole after it. Both run on separate servers at the same time.
TEST_F(HttpTest, RequestStartedFromThePumpIsIndependent) {
    LoopbackServer inner(reply_with(ok_reply("inner body")));
    LoopbackServer outer([](Connection& c, const Request&) {
        // Content-Length 1200 with a 50 ms pause after the first 600 bytes, so the outer read loop
        // pumps several times before the body is complete.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1200\r\n\r\n" + std::string(600, 'o'));
        c.pause(50ms);
        c.send(std::string(600, 'p'));
        return true;
    });
    std::string nested;
    int depth = 0;
    http_settings().event_pump = [&] {
        // depth keeps the inner request's own pumps from starting another one, and a non-empty
        // nested stops the later outer pumps from repeating the inner request.
        if (depth > 0 || !nested.empty()) return;
        ++depth;
        nested = bytes(http_request(Text(inner.url("/").c_str())));
        --depth;
    };
    ByteBlock got = http_request(Text(outer.url("/").c_str()));
    EXPECT_EQ(nested, "inner body");
    EXPECT_EQ(bytes(got), std::string(600, 'o') + std::string(600, 'p'));
}

// A request made after http_shutdown must still work.
TEST_F(HttpTest, ShutdownThenUseAgain) {
    LoopbackServer server(reply_with(ok_reply("again")));
    http_shutdown();
    EXPECT_EQ(bytes(http_request(Text(server.url("/").c_str()))), "again");
}

}  // namespace
}  // namespace qyx::testing

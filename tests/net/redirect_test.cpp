// Redirects: how each hop is built, what the caller's lines become on the
// way, and which reply the caller is given, against loopback servers that
// record bytes.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "tests/net/http_fixture.h"
#include "tests/net/loopback_server.h"
#include "tests/net/wire.h"

namespace qyx::testing {
namespace {

using namespace std::chrono_literals;

// Builds a 302 with an empty body; more_lines go between Location and Content-Length, so each must
// end in CRLF. For example, redirect_to("/x", "X-Redirect: 1\r\n") gives "HTTP/1.1 302
// Found\r\nLocation: /x\r\nX-Redirect: 1\r\nContent-Length: 0\r\n\r\n".
std::string redirect_to(const std::string& where, const std::string& more_lines = "") {
    return "HTTP/1.1 302 Found\r\nLocation: " + where + "\r\n" + more_lines + "Content-Length: 0\r\n\r\n";
}

// The first hop answers with a cookie and a body of its own, and the second hop answers plainly.
// The test checks that the cookie rides along and that only the final reply reaches the caller.
TEST_F(HttpTest, RedirectIsFollowedWithItsCookie) {
    LoopbackServer server([](Connection& c, const Request& r) {
        if (r.head.starts_with("GET /old ")) {
            // Content-Length 5 matches "moved", so the client can skip exactly these bytes and
            // still reuse the connection.
            c.send("HTTP/1.1 302 Found\r\nLocation: /new\r\nSet-Cookie: visit=1; Path=/\r\nContent-Length: 5\r\n\r\nmoved");
        } else {
            c.send(ok_reply("arrived", "X-Page: new\r\n"));
        }
        // Returning true keeps the connection open, so the second hop may come over the same
        // socket.
        return true;
    });
    std::string url = server.url("/old");
    Text headers;
    int pumps = 0;
    // The lambda holds a reference to the local pumps, so the count covers only this call.
    http_settings().event_pump = [&] { ++pumps; };
    // The sixth argument receives the head of the reply the caller is finally given.
    ByteBlock got = http_request(Text(url.c_str()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &headers);
    EXPECT_EQ(bytes(got), "arrived");
    EXPECT_EQ(pumps, 2);  // the redirect's own body is not read
    // Only the 200's lines appear, without the blank line that ends them. ok_reply puts
    // Content-Length (7, the length of "arrived") before the extra X-Page line.
    EXPECT_EQ(headers.str(), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Page: new\r\n");
    auto reqs = server.requests();
    // One request for /old and one for /new.
    ASSERT_EQ(reqs.size(), 2u);
    // The cookie is curl's line, like Host; the routine's lines follow unchanged.
    EXPECT_EQ(reqs[1].head, head_start("GET /new HTTP/1.1", server) + "Cookie: visit=1\r\n" + kAcceptLine +
                                referer(url) + kLanguageLine + "\r\n");
}

// stays_post marks the codes whose next hop repeats the method and the form body.
struct RedirectCase {
    int code;
    bool stays_post;
};

// Lets gtest print the status code in failure messages instead of the struct's raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.code; }

class PostRedirect : public HttpTest, public ::testing::WithParamInterface<RedirectCase> {};

// A POST of kBody29 to /old meets each redirect code, and the whole second request, body included,
// is compared byte for byte.
TEST_P(PostRedirect, NextHopIsBuiltLikeTheFirst) {
    const int code = GetParam().code;
    LoopbackServer server([code](Connection& c, const Request& r) {
        // Searching for " /old " anywhere matches the first request line whatever its method.
        if (r.head.find(" /old ") != std::string::npos) {
            // Only the number changes between cases; the reason phrase and the 4-byte body "gone"
            // stay the same.
            c.send("HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: /new\r\nContent-Length: 4\r\n\r\ngone");
        } else {
            c.send(ok_reply("arrived"));
        }
        return true;
    });
    std::string url = server.url("/old");
    // Text("POST") is the method argument and kBody29 the body argument.
    EXPECT_EQ(bytes(http_request(Text(url.c_str()), Text("POST"), std::nullopt, std::nullopt, kBody29)), "arrived");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Shared middle of both expectations: the Referer on the second hop names the first URL.
    std::string expected = kAcceptLine + referer(url) + kLanguageLine;
    if (GetParam().stays_post) {
        // For 307 and 308 the form type and Content-Length 29 (the size of kBody29) are sent
        // again, followed by the body bytes.
        expected = head_start("POST /new HTTP/1.1", server) + expected + kFormLines + "Content-Length: 29\r\n\r\n" +
                   kBody29.str();
    } else {
        // A GET that still announced the form body would leave the server waiting for it.
        expected = head_start("GET /new HTTP/1.1", server) + expected + "\r\n";
    }
    // Comparing raw rather than head also catches any body bytes that trail a GET.
    EXPECT_EQ(reqs[1].raw, expected);
}

// The name lambda turns each case into a test name such as Status301.
INSTANTIATE_TEST_SUITE_P(Codes, PostRedirect,
                         ::testing::Values(RedirectCase{301, false}, RedirectCase{302, false}, RedirectCase{303, false},
                                           RedirectCase{307, true}, RedirectCase{308, true}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.code); });

// An absolute Location with a query string sends the client to a second server.
TEST_F(HttpTest, RedirectToAnotherServer) {
    LoopbackServer target(reply_with(ok_reply("over there")));
    std::string there = target.url("/t?q=1");
    // Every request to first gets the same 301, and the client follows it elsewhere.
    LoopbackServer first(reply_with("HTTP/1.1 301 Moved\r\nLocation: " + there + "\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(bytes(http_request(Text(first.url("/").c_str()))), "over there");
    ASSERT_EQ(target.requests().size(), 1u);
    // The Host line must name the target's own port, not first's.
    EXPECT_TRUE(target.requests()[0].head.starts_with("GET /t?q=1 HTTP/1.1\r\nHost: " + target.host() + "\r\n"));
}

// There are three redirects in turn: a relative path, the same port under the name localhost, and
// then another port. The caller's Authorization and cookie lines must reach only the hops that use
// the exact host and port it named; X-Keep must reach every hop.
TEST_F(HttpTest, CallerCredentialsStayWithTheirHost) {
    LoopbackServer other(reply_with(ok_reply("other port")));
    std::string other_url = other.url("/o");
    // Captured by reference and set after first exists; the handler reads it only when a request
    // arrives, and that happens after port is set.
    int port = 0;
    LoopbackServer first([&](Connection& c, const Request& r) {
        auto to = [&](const std::string& where) {
            c.send("HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n");
        };
        if (r.head.starts_with("GET /start ")) to("/same");                                    // same host and port
        else if (r.head.starts_with("GET /same ")) to("http://localhost:" + std::to_string(port) + "/named");  // other host name
        else if (r.head.starts_with("GET /named ")) to(other_url);                            // other port
        else c.send(ok_reply("?"));
        return true;
    });
    port = first.port();
    // COOKIE in capitals checks that the name is matched without regard to case.
    const Text lines("Authorization: Basic dXNlcjpwdw==\r\nCOOKIE: sid=1\r\nX-Keep: 1\r\n");
    EXPECT_EQ(bytes(http_request(Text(first.url("/start").c_str()), std::nullopt, std::nullopt, lines)), "other port");

    auto reqs = first.requests();
    // The test expects the localhost hop to reach first again, giving /start, /same and /named.
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_EQ(other.requests().size(), 1u);
    struct Hop {
        std::string head;
        bool credentials;
    };
    // reqs[2] comes to the very same server but under another host name, so it must lose the
    // credentials too.
    for (const Hop& hop : {Hop{reqs[0].head, true}, Hop{reqs[1].head, true}, Hop{reqs[2].head, false},
                           Hop{other.requests()[0].head, false}}) {
        const bool has_auth = hop.head.find("\r\nAuthorization: Basic dXNlcjpwdw==\r\n") != std::string::npos;
        const bool has_cookie = hop.head.find("\r\nCOOKIE: sid=1\r\n") != std::string::npos;
        EXPECT_EQ(has_auth, hop.credentials) << hop.head;
        EXPECT_EQ(has_cookie, hop.credentials) << hop.head;
        // Lines that are not credentials pass on every hop.
        EXPECT_NE(hop.head.find("\r\nX-Keep: 1\r\n"), std::string::npos) << hop.head;
    }
}

struct UnfollowableCase {
    const char* name;
    const char* location_line;
};

void PrintTo(const UnfollowableCase& c, std::ostream* os) { *os << c.name; }

class UnfollowableRedirect : public HttpTest, public ::testing::WithParamInterface<UnfollowableCase> {};

// A 302 that cannot be followed is handed to the caller as is: its own body, its own head, and no
// second request.
TEST_P(UnfollowableRedirect, ReturnsItsOwnBody) {
    // The head stops before the blank line so it can be compared with headers directly.
    // Content-Length 9 is the length of "its body!".
    std::string head = std::string("HTTP/1.1 302 Found\r\n") + GetParam().location_line + "Content-Length: 9\r\n";
    LoopbackServer server(reply_with(head + "\r\nits body!"));
    Text headers;
    ByteBlock got = http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, &headers);
    EXPECT_EQ(bytes(got), "its body!");
    EXPECT_EQ(headers.str(), head);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The cases are a missing Location, a Location that cannot be parsed as a URL, and a scheme other
// than http.
INSTANTIATE_TEST_SUITE_P(Cases, UnfollowableRedirect,
                         ::testing::Values(UnfollowableCase{"NoLocation", ""},
                                           UnfollowableCase{"Unparsable", "Location: http://[nonsense/\r\n"},
                                           UnfollowableCase{"OtherScheme", "Location: ftp://127.0.0.1/x\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A relative Location resolves against a path that holds a space and a fragment.
TEST_F(HttpTest, RedirectAfterAnExactTargetResolvesAgainstIt) {
    LoopbackServer server([](Connection& c, const Request& r) {
        // The first request line carries the URL's path exactly as given, with the raw space and
        // the fragment.
        if (r.head.starts_with("GET /a/b c/page#x ")) {
            c.send("HTTP/1.1 302 Found\r\nLocation: next\r\nContent-Length: 0\r\n\r\n");
        } else {
            c.send(ok_reply("next"));
        }
        return true;
    });
    EXPECT_EQ(bytes(http_request(Text(server.url("/a/b c/page#x").c_str()))), "next");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // "next" replaces the last segment "page#x", which drops the fragment; the space kept from the
    // directory goes out as %20.
    EXPECT_TRUE(reqs[1].head.starts_with("GET /a/b%20c/next HTTP/1.1\r\n")) << reqs[1].head;
}

TEST_F(HttpTest, EndlessRedirectsEnd) {
    LoopbackServer server(reply_with("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"));
    // A loop with no end makes the call give no result at all.
    EXPECT_TRUE(http_request(Text(server.url("/").c_str())).absent());
    // The bound is loose: the test proves the hops stop, not their exact limit.
    EXPECT_LE(server.requests().size(), 25u);
}


struct SpellingCase {
    const char* name;
    const char* lines;  // the caller's; every credential in them holds "secret"
    const char* kept;   // what a host other than the caller's gets of them
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class CredentialSpellings : public HttpTest, public ::testing::WithParamInterface<SpellingCase> {};

// Every spelling that some server reads as Authorization or Cookie stays with
// the host the caller named.
TEST_P(CredentialSpellings, StayWithTheirHost) {
    // first sends every request on to other's /o, so the caller's lines face the filter exactly
    // once.
    LoopbackServer other(reply_with(ok_reply("other")));
    LoopbackServer first(reply_with(redirect_to(other.url("/o"))));
    const std::string url = first.url("/start");
    EXPECT_EQ(bytes(http_request(Text(url.c_str()), std::nullopt, std::nullopt, Text(GetParam().lines))), "other");
    ASSERT_EQ(first.requests().size(), 1u);
    // The first hop still gets the caller's lines, credentials included.
    EXPECT_NE(first.requests()[0].head.find("secret"), std::string::npos);
    ASSERT_EQ(other.requests().size(), 1u);
    // The kept lines sit between User-Agent and Accept exactly as given; any surviving byte of a
    // credential breaks the equality.
    EXPECT_EQ(other.requests()[0].head, head_start("GET /o HTTP/1.1", other) + GetParam().kept + kAcceptLine +
                                            referer(url) + kLanguageLine + "\r\n");
}

// Each kept text shows that a kept line keeps its own ending, such as a bare LF or a lone CR, and
// that the next line is judged on its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialSpellings,
    ::testing::Values(
        SpellingCase{"BareLf", "X-A: 1\nAuthorization: Basic secret\ncookie: sid=secret\nX-Keep: 1\r\n",
                     "X-A: 1\nX-Keep: 1\r\n"},
        SpellingCase{"LoneCr", "X-A: 1\rCookie: sid=secret\r\nX-Keep: 1\r\n", "X-A: 1\rX-Keep: 1\r\n"},
        SpellingCase{"BlanksBeforeColon", "Cookie : sid=secret\r\nAUTHORIZATION\t: Basic secret\r\nX-Keep: 1\r\n",
                     "X-Keep: 1\r\n"},
        // A folded line belongs to the line above and goes with it.
        SpellingCase{"FoldedValue", "Authorization: Basic\r\n\tsecret: 1\r\nX-Keep: 1\r\n", "X-Keep: 1\r\n"},
        SpellingCase{"FoldedUnderKeptLine", "X-Keep: 1\r\n\tstill: X-Keep\r\nCookie: sid=secret\r\n",
                     "X-Keep: 1\r\n\tstill: X-Keep\r\n"},
        // A server that does not unfold reads these as lines of their own.
        SpellingCase{"NameInAFold", "X-A: 1\r\n Cookie: sid=secret\r\nX-Keep: 1\r\n", "X-Keep: 1\r\n"},
        SpellingCase{"LeadingBlank", " Cookie: sid=secret\r\nX-Keep: 1\r\n", "X-Keep: 1\r\n"},
        SpellingCase{"KeptLineEndsInBareLf", "X-Keep: 1\nCookie: sid=secret\r\n", "X-Keep: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoHeaderBlockCase {
    const char* name;
    // An empty handler means no server is started for the hop, and the URL points at
    // closed_port().
    LoopbackServer::Handler hop;  // empty: nothing listens there
    std::string body;
};

void PrintTo(const NoHeaderBlockCase& c, std::ostream* os) { *os << c.name; }

class HopWithoutHeaderBlock : public HttpTest, public ::testing::WithParamInterface<NoHeaderBlockCase> {};

// The redirect's own header lines are not the reply.
TEST_P(HopWithoutHeaderBlock, GivesWhatADirectRequestGives) {
    // The server is optional so the Refused case can leave it unconstructed.
    std::optional<LoopbackServer> target;
    std::string there = "http://127.0.0.1:" + std::to_string(closed_port()) + "/t";
    if (GetParam().hop) {
        target.emplace(GetParam().hop);
        there = target->url("/t");
    }
    // The extra X-Redirect line must not leak into the headers the caller sees.
    LoopbackServer first(reply_with(redirect_to(there, "X-Redirect: 1\r\n")));
    auto fetch = [](const std::string& url) {
        // headers starts as "previous" so the test can see whether the call overwrites it.
        Text headers("previous");
        ByteBlock got = http_request(Text(url.c_str()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &headers);
        return std::pair(bytes(got), headers.str());
    };
    const auto direct = fetch(there);
    // With no header block, headers becomes 1024 spaces. For NoStatusLine the bytes come back as
    // the body.
    EXPECT_EQ(direct, std::pair(GetParam().body, std::string(1024, ' ')));
    // Going through the redirect must give exactly what the direct fetch gave.
    EXPECT_EQ(fetch(first.url("/")), direct);
    EXPECT_EQ(first.requests().size(), 1u);
}

// EmptyReply sends nothing and returns false, so the connection closes with no reply.
INSTANTIATE_TEST_SUITE_P(Cases, HopWithoutHeaderBlock,
                         ::testing::Values(NoHeaderBlockCase{"Refused", {}, ""},
                                           NoHeaderBlockCase{"EmptyReply",
                                                             [](Connection&, const Request&) { return false; }, ""},
                                           NoHeaderBlockCase{"NoStatusLine",
                                                             [](Connection& c, const Request&) {
                                                                 c.send("just bytes\r\n");
                                                                 return false;
                                                             },
                                                             "just bytes\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpTest, FailedTlsStartBehindAProxyGivesNoReplyHeaders) {
    const std::string secure = "https://127.0.0.1:" + std::to_string(closed_port()) + "/s";
    // Both URLs use closed_port(), so every byte the client sees comes from the proxy.
    LoopbackServer proxy([&](Connection& c, const Request& r) {
        // The first, plain request through the proxy is answered with a redirect to the https URL.
        if (!r.head.starts_with("CONNECT ")) {
            c.send(redirect_to(secure));
            return true;
        }
        // The tunnel opens, and what comes through it is no TLS.
        c.send("HTTP/1.1 200 Connection established\r\nX-Proxy: 1\r\n\r\n");
        // Plain HTTP arrives inside the tunnel where a TLS handshake is expected.
        c.send("HTTP/1.1 200 OK\r\n\r\n");
        // false closes the tunnel after these bytes.
        return false;
    });
    Text headers("previous");
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    EXPECT_TRUE(http_request(Text(url.c_str()), std::nullopt, Text(proxy.host().c_str()), std::nullopt, std::nullopt,
                             &headers)
                    .absent());
    // Neither the redirect's head nor the proxy's CONNECT reply is reported.
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The second request opens a tunnel to the https target's closed port.
    EXPECT_TRUE(reqs[1].head.starts_with("CONNECT 127.0.0.1:")) << reqs[1].head;
}

struct CookieCase {
    const char* name;
    const char* set_cookie;  // the redirect's Set-Cookie lines
    const char* lines;       // the caller's
    // What follows the User-Agent line up to the routine's own lines, on the
    // first hop and on the next.
    const char* first;
    const char* next;
};

void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class CookieLine : public HttpTest, public ::testing::WithParamInterface<CookieCase> {};

// One request carries one Cookie line: the jar's cookies, then the caller's.
TEST_P(CookieLine, IsOneLine) {
    // The lambda captures c by reference; GetParam()'s value outlives the server.
    const CookieCase& c = GetParam();
    LoopbackServer server([&](Connection& conn, const Request& r) {
        // /start gets the redirect carrying this case's Set-Cookie lines; /next/page gets the
        // plain reply.
        conn.send(r.head.starts_with("GET /start ") ? redirect_to("/next/page", c.set_cookie) : ok_reply("next"));
        return true;
    });
    const std::string url = server.url("/start");
    EXPECT_EQ(bytes(http_request(Text(url.c_str()), std::nullopt, std::nullopt, Text(c.lines))), "next");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string tail = std::string(kAcceptLine) + referer(url) + kLanguageLine + "\r\n";
    // Caller cookie lines come first, merged into one line even on the first hop when the caller
    // gives two.
    EXPECT_EQ(reqs[0].head, head_start("GET /start HTTP/1.1", server) + c.first + tail);
    // On the next hop the jar's cookies lead the same single Cookie line, which is spelled
    // "Cookie:" whatever the caller wrote.
    EXPECT_EQ(reqs[1].head, head_start("GET /next/page HTTP/1.1", server) + c.next + tail);
}

// In JarWinsOnAClash the jar's sid=new replaces the caller's sid=42 but lang=zh stays: "Cookie:
// sid=new; lang=zh". In the other-spellings case the merged line goes first, and X-A keeps its
// bare LF.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieLine,
    ::testing::Values(
        CookieCase{"JarAndCaller", "Set-Cookie: eng=1; Path=/\r\n", "Cookie: sid=42\r\nX-Keep: 1\r\n",
                   "Cookie: sid=42\r\nX-Keep: 1\r\n", "Cookie: eng=1; sid=42\r\nX-Keep: 1\r\n"},
        // The server set it during the call, after the caller chose its own.
        CookieCase{"JarWinsOnAClash", "Set-Cookie: sid=new; Path=/\r\n", "COOKIE: sid=42; lang=zh\r\n",
                   "COOKIE: sid=42; lang=zh\r\n", "Cookie: sid=new; lang=zh\r\n"},
        // The jar's sid is for another path, so it is no clash.
        CookieCase{"JarCookieForAnotherPath", "Set-Cookie: sid=admin; Path=/admin\r\n", "Cookie: sid=42\r\n",
                   "Cookie: sid=42\r\n", "Cookie: sid=42\r\n"},
        CookieCase{"CallerLineInOtherSpellings", "Set-Cookie: eng=1; Path=/\r\n", "X-A: 1\ncookie : sid=42\r\n",
                   "X-A: 1\ncookie : sid=42\r\n", "Cookie: eng=1; sid=42\r\nX-A: 1\n"},
        CookieCase{"CallerGivesTwoLines", "", "Cookie: a=1\r\nX-Keep: 1\r\nCookie: b=2\r\n",
                   "Cookie: a=1; b=2\r\nX-Keep: 1\r\n", "Cookie: a=1; b=2\r\nX-Keep: 1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qyx::testing

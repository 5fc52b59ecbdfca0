// Feedback goes out as a form POST and counts as accepted only on the marker.

#include <gtest/gtest.h>

#include "core/contract.h"
#include "net/feedback.h"
#include "tests/net/http_fixture.h"
#include "tests/net/loopback_server.h"

namespace qyx::testing {
namespace {

// Taken from the shared contract, so the test and the program agree on the marker.
const std::string kMarker = contract::kAccepted;

// The raw reply the server sends, and whether send_feedback_to should report success for it.
struct ReplyCase {
    std::string reply;
    bool accepted;
};

// Lets gtest print a case as accepted or refused instead of the reply's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << (c.accepted ? "accepted" : "refused"); }

class FeedbackReply : public HttpTest, public ::testing::WithParamInterface<ReplyCase> {};

// The server sends the reply once; the test checks both the outcome and the exact POST that was
// sent.
TEST_P(FeedbackReply, AcceptedOnlyWithTheMarker) {
    std::string reply = GetParam().reply;
    LoopbackServer server([reply](Connection& c, const Request&) {
        c.send(reply);
        return true;
    });
    EXPECT_EQ(send_feedback_to(Text(server.url("/list/link/add_messages.asp").c_str()), "abc", "Hi there"),
              GetParam().accepted);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].head.starts_with("POST /list/link/add_messages.asp HTTP/1.1\r\n"));
    EXPECT_EQ(reqs[0].body, "user_name=abc&user_post=Hi%20there");
    // 34 is the body length: "user_name=abc" is 13, "&" is 1 and "user_post=Hi%20there" is 20.
    EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 34\r\n\r\n"),
              std::string::npos);
}

// The marker anywhere in a 200 body counts, even inside a script; a body without it, an empty
// body, a marker after a zero byte and a 500 status do not; the cases are named Reply0 to Reply5.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedbackReply,
    ::testing::Values(ReplyCase{ok_reply(kMarker), true},
                      ReplyCase{ok_reply("<html><script>alert('" + kMarker + "')</script></html>"), true},
                      ReplyCase{ok_reply("<html>\xCA\xA7\xB0\xDC</html>"), false},  // 失败
                      ReplyCase{ok_reply(""), false},
                      // Only the text up to a zero byte counts.
                      ReplyCase{ok_reply(std::string("ok\0", 3) + kMarker), false},
                      ReplyCase{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nerror", false}),
    [](const auto& info) { return "Reply" + std::to_string(info.index); });

// Bytes above 0x7F go out as upper-case percent escapes, a space as %20 and CR LF as %0D%0A.
TEST_F(HttpTest, FeedbackEncodesBothFieldsByteForByte) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send(ok_reply(kMarker));
        return true;
    });
    // 好 in the name, a two-line message.
    EXPECT_TRUE(send_feedback_to(Text(server.url("/").c_str()), "\xBA\xC3 1", "a\r\nb"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "user_name=%BA%C3%201&user_post=a%0D%0Ab");
}

// An empty name and message still produce both keys, each with an empty value.
TEST_F(HttpTest, FeedbackWithEmptyFieldsStillSends) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send(ok_reply(kMarker));
        return true;
    });
    EXPECT_TRUE(send_feedback_to(Text(server.url("/").c_str()), Text(), ""));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "user_name=&user_post=");
}

// Nothing listens on closed_port, so the failed connection must give false.
TEST_F(HttpTest, FeedbackWithoutServerIsNotAccepted) {
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/list/link/add_messages.asp";
    EXPECT_FALSE(send_feedback_to(Text(url.c_str()), "a", "b"));
}

}  // namespace
}  // namespace qyx::testing

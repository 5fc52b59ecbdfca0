// Cutting a URL into host, port and path, and the form encoding of feedback.

#include <gtest/gtest.h>

#include "net/feedback.h"
#include "net/http.h"

namespace qyx {
namespace {

struct UrlCase {
    const char* url;
    const char* host;
    std::int32_t port;
    const char* path;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class UrlSplit : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlSplit, HostPortPath) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(url_host(c.url).str(), c.host);
    EXPECT_EQ(url_port(c.url), c.port);
    EXPECT_EQ(url_path(c.url).str(), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSplit,
    ::testing::Values(UrlCase{"http://SRV:8080/a/b?c=1", "srv", 8080, "/a/b?c=1"},
                      UrlCase{"HTTP://srv", "srv", 80, "/"},        // scheme in capitals still counts
                      UrlCase{"hTtP://srv/", "srv", 80, "/"},
                      UrlCase{"srv/x", "srv", 80, "/x"},            // no scheme
                      UrlCase{"srv", "srv", 80, "/"},
                      UrlCase{"http://srv:/x", "srv", 0, "/x"},     // empty port text: the default port
                      UrlCase{"http://srv:abc/x", "srv", 0, "/x"},  // not a number
                      UrlCase{"http://srv:81:82/x", "srv", 81, "/x"},  // everything after the first colon
                      UrlCase{"http://srv:8080.9/", "srv", 8080, "/"}, // truncated toward zero
                      UrlCase{"http://srv:70000/", "srv", 70000, "/"}, // out of range is passed on
                      UrlCase{"http://Srv.Example/list/1.html", "srv.example", 80, "/list/1.html"},
                      // The path search starts where the host first occurs, ignoring case.
                      UrlCase{"http://A/b/a", "a", 80, "/b/a"},
                      UrlCase{"http://a.b/p?q=http://x/y", "a.b", 80, "/p?q=http://x/y"},
                      UrlCase{"http://", "", 80, "//"},  // the empty host "occurs" at position 1
                      UrlCase{"", "", 80, "/"}),
    [](const auto& info) { return "Url" + std::to_string(info.index); });

TEST(UrlSplit, AbsentUrlReadsAsEmpty) {
    EXPECT_TRUE(url_host(Text()).empty());
    EXPECT_EQ(url_port(Text()), 80);
    EXPECT_EQ(url_path(Text()).str(), "/");
}

struct EncodeCase {
    const char* in;
    const char* out;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.out; }

class PercentEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncode, Bytes) { EXPECT_EQ(percent_encode(GetParam().in).str(), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncode,
    ::testing::Values(EncodeCase{"abcXYZ019", "abcXYZ019"},
                      EncodeCase{"Hi there", "Hi%20there"},  // a space is never "+"
                      EncodeCase{"-_.~", "%2D%5F%2E%7E"},
                      EncodeCase{"\n", "%0A"},
                      EncodeCase{"a\r\nb", "a%0D%0Ab"},
                      EncodeCase{"\x01\x7F", "%01%7F"},
                      EncodeCase{"\xBA\xC3", "%BA%C3"},  // 好: each byte on its own, upper-case hex
                      EncodeCase{"\xFF\x80", "%FF%80"},
                      EncodeCase{"%&=+", "%25%26%3D%2B"},
                      EncodeCase{"", ""}),
    [](const auto& info) { return "Field" + std::to_string(info.index); });

TEST(FeedbackBody, FieldsInOrder) {
    EXPECT_EQ(feedback_body("abc", "Hi there").str(), "user_name=abc&user_post=Hi%20there");
    EXPECT_EQ(feedback_body("", "").str(), "user_name=&user_post=");
    EXPECT_EQ(feedback_body(Text(), "line1\r\nline2").str(), "user_name=&user_post=line1%0D%0Aline2");
    EXPECT_EQ(feedback_body("12345", "\xC4\xE3\xBA\xC3").str(), "user_name=12345&user_post=%C4%E3%BA%C3");  // 你好
}

}  // namespace
}  // namespace qyx

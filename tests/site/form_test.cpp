// The feedback form as the program sends it, and every way a body is refused.

#include <gtest/gtest.h>

#include "site/content/form.h"

namespace qyx::site {
namespace {

// A body that must parse, with the name and message it must decode to.
struct Accepted {
    const char* body;
    std::string name;
    std::string message;
};

// Decoding yields raw bytes with no charset conversion: %BA%C3 stays the two bytes 0xBA 0xC3, and
// %00 keeps a NUL inside the message.
TEST(FeedbackForm, DecodesToTheBytesTheProgramEncoded) {
    const Accepted cases[] = {
        {"user_name=abc&user_post=Hi%20there", "abc", "Hi there"},
        {"user_name=abc&user_post=Hi+there", "abc", "Hi there"},  // '+' is a space
        {"user_name=&user_post=x", "", "x"},                       // an empty name is fine
        {"user_post=x", "", "x"},                                  // so is a missing one
        {"user_post=x&user_name=n", "n", "x"},                     // any order
        {"user_name=%BA%C3&user_post=%ba%c3", "\xBA\xC3", "\xBA\xC3"},  // 好, either case
        {"user_name=a&user_post=a%0D%0Ab", "a", "a\r\nb"},
        {"user_name=a&user_post=%25%26%3D%2B", "a", "%&=+"},       // encoded separators stay data
        {"user_name=a&user_post=x%00y", "a", std::string("x\0y", 3)},
        {"other=1&user_name=a&&user_post=b&x", "a", "b"},          // other fields are ignored
        {"user_name=a&user_post=';%20DROP%20TABLE%20message;--", "a", "'; DROP TABLE message;--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = parse_feedback_form(c.body);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().name, c.name);
        EXPECT_EQ(r.value().message, c.message);
    }
}

// A nullopt in expected means the body must be accepted. The cases sit in pairs on each side of a
// limit: a 64-byte name passes and 65 fails, a 4096-byte message passes and 4097 fails. The last
// two bodies are 16384 and 16385 bytes long. Both messages are too long, but only the second
// passes 16 KiB, and it gets BodyTooLarge, so the body size is judged first.
TEST(FeedbackForm, RefusesWhatItCannotStoreFaithfully) {
    const std::string name64(64, 'n'), name65(65, 'n');
    const std::string msg4k(4096, 'm'), msg4k1(4097, 'm');
    const struct {
        std::string body;
        std::optional<Rejection> expected;  // nullopt: accepted
    } cases[] = {
        {"user_name=a&user_post=", Rejection::EmptyMessage},
        {"user_name=a", Rejection::EmptyMessage},
        {"", Rejection::EmptyMessage},
        {"user_name=a&user_post=%", Rejection::MalformedPercent},
        {"user_name=a&user_post=%4", Rejection::MalformedPercent},
        {"user_name=a&user_post=%G0", Rejection::MalformedPercent},
        {"user_name=%zz&user_post=x", Rejection::MalformedPercent},
        {"user_name=a&user_post=x&user_post=y", Rejection::RepeatedField},
        {"user_name=" + name64 + "&user_post=x", std::nullopt},
        {"user_name=" + name65 + "&user_post=x", Rejection::NameTooLong},
        {"user_post=" + msg4k, std::nullopt},
        {"user_post=" + msg4k1, Rejection::MessageTooLong},
        // The body limit is 16 KiB of the body as sent, "user_post=" included.
        {"user_post=" + std::string(16 * 1024 - 10, 'x'), Rejection::MessageTooLong},
        {"user_post=" + std::string(16 * 1024 - 9, 'x'), Rejection::BodyTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto r = parse_feedback_form(c.body);
        if (!c.expected) {
            EXPECT_TRUE(r.ok());
        } else {
            // ASSERT rather than EXPECT, so error() is only read from a failed result.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.expected);
        }
    }
}

// 32 copies of "%BA%C3" take 192 bytes as sent but only 64 once decoded, so they pass. One more
// plain byte makes 65 decoded bytes and NameTooLong.
TEST(FeedbackForm, EncodedNameAtTheLimitIsMeasuredDecoded) {
    std::string encoded;
    for (int i = 0; i < 32; ++i) encoded += "%BA%C3";  // 32 x 好 = 64 bytes
    EXPECT_TRUE(parse_feedback_form("user_name=" + encoded + "&user_post=x").ok());
    EXPECT_EQ(parse_feedback_form("user_name=" + encoded + "a&user_post=x").error(),
              Rejection::NameTooLong);
}

// The media type is matched without regard to case, with parameters and surrounding spaces
// allowed. A longer type that only starts with the form type is refused.
TEST(FeedbackForm, ContentType) {
    for (const char* ok : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded",
                           "application/x-www-form-urlencoded; charset=gbk", " application/x-www-form-urlencoded ;"})
        EXPECT_TRUE(is_form_content_type(ok)) << ok;
    for (const char* bad : {"", "text/plain", "multipart/form-data; boundary=x", "application/json",
                            "application/x-www-form-urlencodedx"})
        EXPECT_FALSE(is_form_content_type(bad)) << bad;
}

TEST(FeedbackForm, EveryReasonIsGbkWithoutTheMarker) {
    const char marker[] = "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6";
    // All seven rejections listed. Each must carry reason_text inside its GBK form, must not
    // contain the marker bytes, and must map to an HTTP error status.
    for (Rejection r : {Rejection::WrongContentType, Rejection::BodyTooLarge, Rejection::MalformedPercent,
                        Rejection::RepeatedField, Rejection::EmptyMessage, Rejection::NameTooLong,
                        Rejection::MessageTooLong}) {
        const std::string text = reason_gbk(r);
        EXPECT_NE(text.find(reason_text(r)), std::string::npos);
        // The cast to unsigned char is needed because plain char may be signed, and then every
        // byte from 0x80 up would compare below 0x80.
        EXPECT_GT(static_cast<unsigned char>(text[0]), 0x80) << "starts with a GBK lead byte";
        EXPECT_EQ(text.find(marker), std::string::npos);
        EXPECT_GE(http_status(r), 400);
    }
}

}  // namespace
}  // namespace qyx::site

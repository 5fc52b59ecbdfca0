// The program's send_feedback against the real site: what it sends is stored
// byte for byte and listed, and a refusal reads as not accepted.

#include <gtest/gtest.h>

#include "core/contract.h"
#include "net/feedback.h"
#include "site/cli/listing.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

Text feedback_address(const testing::LocalSite& site) {
    const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + contract::kFeedbackPath;
    return Text(url.c_str());
}

TEST(SendFeedback, AcceptedStoredByteForByteAndListed) {
    testing::LocalSite site;
    // GBK 你好 and 签语, with every kind of byte the encoder treats specially.
    const std::string name = "\xC4\xE3\xBA\xC3 QQ:12345";
    const std::string message = "\xC7\xA9\xD3\xEF a+b=c&d%e\r\n'; DROP TABLE message;--~._-";
    EXPECT_TRUE(send_feedback_to(feedback_address(site), Text(name.c_str()), Text(message.c_str())));

    auto rows = site.stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, name);
    EXPECT_EQ(rows[0].body, message);
    const std::string listing = format_messages(rows);
    EXPECT_NE(listing.find("你好 QQ:12345"), std::string::npos) << listing;
    EXPECT_NE(listing.find("签语 a+b=c&d%e"), std::string::npos) << listing;
}

TEST(SendFeedback, RefusedMessagesReadAsNotAccepted) {
    testing::LocalSite site;
    EXPECT_FALSE(send_feedback_to(feedback_address(site), "name", ""));
    EXPECT_FALSE(send_feedback_to(feedback_address(site), Text(std::string(65, 'n').c_str()), "x"));
    EXPECT_FALSE(send_feedback_to(feedback_address(site), "a", Text(std::string(4097, 'm').c_str())));
    EXPECT_TRUE(site.stored().empty());
    // A message at the limit, percent-encoded to three times its size, still fits the body.
    EXPECT_TRUE(send_feedback_to(feedback_address(site), Text(std::string(64, '\xB0').c_str()),
                                 Text(std::string(4096, '\xB0').c_str())));
    EXPECT_EQ(site.stored().size(), 1u);
}

}  // namespace
}  // namespace qyx::site

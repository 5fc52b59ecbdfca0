// Every route answers with the bytes recorded in golden/: status line, content
// type and body, so a change of the site's inner shape cannot change a reply
// unnoticed. QYX_WRITE_GOLDEN=1 records them anew (after a deliberate change).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/contract.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

constexpr char kForm[] = "application/x-www-form-urlencoded";

struct Case {
    const char* name;     // file under golden/
    const char* method;   // GET or POST
    std::string path;
    std::string body;     // for POST
    const char* type = kForm;
};

std::string golden_path(const char* name) { return std::string(QYX_GOLDEN_DIR) + "/" + name; }

std::string recorded(const Reply& r) {
    return std::to_string(r.status) + "\n" + r.get_header_value("Content-Type") + "\n\n" + r.body;
}

TEST(SiteGolden, EveryRouteServesTheRecordedBytes) {
    const std::string big(17 * 1024, 'a');
    const Case cases[] = {
        {"impressions", "GET", contract::kImpressionsPath, ""},
        {"visit", "GET", contract::kVisitPath, ""},
        {"more_software", "GET", contract::kMoreSoftwarePath, ""},
        {"more_software_among_keys", "GET", "/?a=1&gengduo=2", ""},
        {"home", "GET", "/", ""},
        {"home_other_query", "GET", "/?gengduox", ""},
        {"not_found", "GET", "/no/such/page", ""},
        {"not_found_method", "PUT", contract::kVisitPath, ""},
        {"post_elsewhere", "POST", contract::kVisitPath, "user_name=a&user_post=b"},
        {"accepted", "POST", contract::kFeedbackPath, "user_name=%BA%C3&user_post=hello"},
        {"wrong_type", "POST", contract::kFeedbackPath, "user_name=a&user_post=b", "text/plain"},
        {"too_large", "POST", contract::kFeedbackPath, "user_post=" + big},
        {"bad_percent", "POST", contract::kFeedbackPath, "user_post=%G1"},
        {"repeated", "POST", contract::kFeedbackPath, "user_post=a&user_post=b"},
        {"empty_message", "POST", contract::kFeedbackPath, "user_name=a&user_post="},
        {"name_too_long", "POST", contract::kFeedbackPath, "user_name=" + std::string(65, 'n') + "&user_post=b"},
        {"message_too_long", "POST", contract::kFeedbackPath, "user_post=" + std::string(4097, 'm')},
        {"too_many", "POST", contract::kFeedbackPath, "user_name=a&user_post=again"},
    };
    const bool write = std::getenv("QYX_WRITE_GOLDEN") != nullptr;

    ScratchDir dir;
    // One post a minute: the last case is the second accepted post, so it meets the limit.
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", QYX_SITE_DATA_FILE,
                      "--post-limit", "1/60", "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);
    HttpClient cli(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult reply;
        if (std::string(c.method) == "GET") {
            reply = cli.Get(c.path);
        } else if (std::string(c.method) == "POST") {
            reply = cli.Post(c.path, c.body, c.type);
        } else {
            const RawReply raw = raw_exchange(port, std::string(c.method) + " " + c.path +
                                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            Reply r;
            r.status = raw.status_line.size() > 12 ? std::stoi(raw.status_line.substr(9, 3)) : 0;
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}};  // the raw reader keeps no headers
            r.body = raw.body;
            reply = r;
        }
        ASSERT_TRUE(reply);
        if (write) {
            write_file(golden_path(c.name), recorded(*reply));
            continue;
        }
        EXPECT_EQ(recorded(*reply), read_file(golden_path(c.name)));
    }
}

}  // namespace
}  // namespace qyx::site

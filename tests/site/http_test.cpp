// The site over loopback HTTP: what the program fetches and posts, what it
// refuses, and what it stores under load.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "core/contract.h"
#include "core/page.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using contract::kFeedbackPath;
using contract::kImpressionsPath;
using testing::has_marker;
using testing::kMarker;
using testing::LocalSite;
using testing::post_form;

TEST(SiteHttp, ServesTheImpressionsPageInGbk) {
    LocalSite site;
    auto cli = site.client();
    auto r = cli.Get(kImpressionsPath);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=gbk");
    ImpressionPage held;
    // Every item the program can show, and a count that opens just their ten pages.
    EXPECT_EQ(load_impressions(held, ByteBlock::from_bytes(r->body)), 100);
    EXPECT_FALSE(item_text(held, contract::kMaxItems).empty());
    // Item markers are a number then "-", so the absence of the marker for the item after the last
    // one the program can show means the body holds no item it would never page to.
    EXPECT_EQ(r->body.find(std::to_string(contract::kMaxItems + 1) + "-"), std::string::npos);
}

TEST(SiteHttp, ServesTheOtherPages) {
    LocalSite site;
    auto cli = site.client();
    const struct {
        const char* path;
        int status;
        const char* holds;
    } cases[] = {
        {"/?gengduo", 200, "更多小软件"},
        {"/yinxiang", 200, "签语匣"},
        {"/", 200, "/?gengduo"},
        {"/list/xiaohua/2.html", 404, "找不到页面"},
    };
    // Every page but the impressions one is UTF-8, and the unknown path still gets a UTF-8 HTML
    // body along with its 404.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = cli.Get(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(r->body.find(c.holds), std::string::npos);
    }
}

TEST(SiteHttp, StoresAnAcceptedMessageByteForByte) {
    LocalSite site;
    auto cli = site.client();
    // GBK 好, SQL and HTML metacharacters, a quote and a line break.
    auto r = post_form(cli, "user_name=%BA%C3%27%3B--&user_post=x%27%29%3B%20DROP%20TABLE%20message%3B--%0D%0A%3Cb%3E");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=gbk");
    EXPECT_NE(r->body.find(kMarker), std::string::npos);

    // Rows are read back from the database itself, so this checks what was committed, not what the
    // reply claimed.
    auto rows = site.stored();
    ASSERT_EQ(rows.size(), 1u);
    // %BA%C3 arrives as the raw GBK bytes 0xBA 0xC3, and %27 and %3B as a quote and a semicolon.
    // Nothing is re-encoded or escaped on the way into the store.
    EXPECT_EQ(rows[0].name, "\xBA\xC3';--");
    EXPECT_EQ(rows[0].body, "x'); DROP TABLE message;--\r\n<b>");
    EXPECT_EQ(rows[0].peer, "127.0.0.1");
    // The receive time is in milliseconds since the epoch: 1.6e12 ms is about 2020, so a seconds
    // value would fail here.
    EXPECT_GT(rows[0].received_ms, 1600000000000);
}

// Another writer holds the database: the post is refused with 503 and a
// Retry-After, by the store's own busy timeout or by the request time limit,
// whichever comes first. Past the time limit the commit was under way: the
// log says so, and the post is stored once the lock goes.
TEST(SiteHttp, AMessageThatCannotBeCommittedInTimeIsNotAcknowledged) {
    // busy_timeout goes to the store. stored_later says whether the post made while the lock was
    // held appears in the store once the lock is released.
    struct Case {
        const char* what;
        std::chrono::milliseconds busy_timeout;
        bool stored_later;
    };
    const Case cases[] = {
        {"the store gives up first", std::chrono::milliseconds(200), false},
        {"the time limit comes first", std::chrono::milliseconds(30000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerSettings settings = testing::quiet_settings();
        // With a 1 s limit, a 200 ms busy timeout lets the store fail first, while a 30 s one
        // leaves the request limit to fire first.
        settings.request_timeout = std::chrono::seconds(1);
        LocalSite site(c.busy_timeout, settings);
        auto cli = site.client();
        // A first acknowledged post makes sure the store is open and working before the lock is
        // taken.
        ASSERT_TRUE(has_marker(post_form(cli, "user_post=before")));

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(site.db_path().c_str(), &other), SQLITE_OK);
        // A second connection takes the write lock, so the site's insert blocks until ROLLBACK.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        ::testing::internal::CaptureStderr();
        const auto began = std::chrono::steady_clock::now();
        auto r = post_form(cli, "user_post=while-locked");
        const auto took = std::chrono::steady_clock::now() - began;
        const std::string said = ::testing::internal::GetCapturedStderr();
        // The lock is released only after the reply and its timing are taken. In the time-limit
        // case, the still-pending commit then goes through.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->get_header_value("Retry-After"), "5");
        // Exactly one Retry-After header, whichever path produced the 503.
        EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(),
                                [](const auto& h) { return h.first == "Retry-After"; }),
                  1);
        EXPECT_FALSE(has_marker(r));
        // 2.5 s is past the 1 s limit but far under the 30 s busy timeout, so the reply cannot
        // have waited for the store.
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        EXPECT_EQ(said.find("outcome unknown") != std::string::npos, c.stored_later) << said;

        // This post is acknowledged only after its own commit, and by then any commit left pending
        // under the lock has landed.
        EXPECT_TRUE(has_marker(post_form(cli, "user_post=after")));
        std::vector<std::string> bodies;
        for (const StoredMessage& m : site.stored()) bodies.push_back(m.body);
        // The expected lists read newest first, so stored() returns rows from the latest down.
        const std::vector<std::string> expected =
            c.stored_later ? std::vector<std::string>{"after", "while-locked", "before"}
                           : std::vector<std::string>{"after", "before"};
        EXPECT_EQ(bodies, expected);
    }
}

TEST(SiteHttp, RefusesBadPostsWithAReasonAndStoresNothing) {
    LocalSite site;
    auto cli = site.client();
    const std::string form = "application/x-www-form-urlencoded";
    const struct {
        std::string body;
        std::string type;
        int status;
        const char* reason;
    } cases[] = {
        {"user_name=a&user_post=", form, 400, "the message is empty"},
        {"user_name=" + std::string(65, 'n') + "&user_post=x", form, 400, "the name is over 64 bytes"},
        {"user_post=" + std::string(4097, 'm'), form, 400, "the message is over 4 KiB"},
        {"user_post=" + std::string(16 * 1024, 'm'), form, 413, "the form is over 16 KiB"},
        {"user_name=a&user_post=%E", form, 400, "a malformed percent sequence"},
        {"user_name=a&user_post=x", "text/plain", 415, "application/x-www-form-urlencoded"},
        {"user_name=a&user_post=x", "application/json", 415, "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto r = post_form(cli, c.body, c.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body.find(kMarker), std::string::npos);
        EXPECT_NE(r->body.find(c.reason), std::string::npos);
    }
    // Well-formed multipart fields for both names are still refused: only urlencoded forms are
    // read.
    const std::string parts =
        "--x\r\nContent-Disposition: form-data; name=\"user_name\"\r\n\r\na\r\n"
        "--x\r\nContent-Disposition: form-data; name=\"user_post\"\r\n\r\nb\r\n--x--\r\n";
    auto r = post_form(cli, parts, "multipart/form-data; boundary=x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415);
    EXPECT_FALSE(has_marker(r));

    // No refused case, the 400s, 413s or 415s alike, left a row.
    EXPECT_TRUE(site.stored().empty());
    // The same connection still works: refused bodies were read off it.
    EXPECT_TRUE(has_marker(post_form(cli, "user_name=a&user_post=ok")));
    EXPECT_EQ(site.stored().size(), 1u);
}

// raw_exchange writes bytes straight to the socket, so no HTTP client adds a Content-Length or
// waits for 100 Continue. The 3000 ms bound fails a server that hangs.
TEST(SiteHttp, AnswersAtOnceWhereTheLibraryAloneWouldWait) {
    LocalSite site;
    const std::string head =
        "POST /list/link/add_messages.asp HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    const struct {
        const char* what;
        std::string request;
        const char* status;
        const char* reason;
    } cases[] = {
        // No length and no chunking: an empty body, not one that lasts until the client hangs up.
        {"no length", head + "\r\n", "HTTP/1.1 400", "the message is empty"},
        // A client that asks first is told before it sends 100 MB.
        {"expect", head + "Expect: 100-continue\r\nContent-Length: 100000000\r\n\r\n",
         "HTTP/1.1 413", "the form is over 16 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = testing::raw_exchange(site.port(), c.request, 3000);
        EXPECT_EQ(reply.status_line.substr(0, 12), c.status);  // the reason phrase is the library's
        EXPECT_NE(reply.body.find(c.reason), std::string::npos);
        EXPECT_EQ(reply.body.find(kMarker), std::string::npos);
    }
    EXPECT_TRUE(site.stored().empty());
}

TEST(SiteHttp, FloodOfOversizedBodiesStoresNothingAndKeepsServing) {
    LocalSite site;
    // A 1 MiB message is far over the 16 KiB form ceiling, so every one of the 8 × 16 posts must
    // get 413.
    const std::string big = "user_name=a&user_post=" + std::string(1024 * 1024, 'x');
    std::atomic<int> refused{0}, accepted{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            auto cli = site.client();
            for (int i = 0; i < 16; ++i) {
                auto r = post_form(cli, big);
                // A failed request (no response) counts neither as refused nor accepted, so it
                // shows up as a shortfall in refused.
                if (r && r->status == 413 && !has_marker(r)) ++refused;
                if (has_marker(r)) ++accepted;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 8 * 16);
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_TRUE(site.stored().empty());
    // After the flood a fresh connection still gets the impressions page.
    auto cli = site.client();
    auto page = cli.Get(kImpressionsPath);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST(SiteHttp, EightClientsPostingConcurrentlyEachStoredExactlyOnce) {
    LocalSite site;
    // 8 × 200 = 1600 posts, each with a distinct name and body pair.
    constexpr int kClients = 8, kEach = 200;
    std::atomic<int> acked{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            auto cli = site.client();
            for (int i = 0; i < kEach; ++i) {
                const std::string body = "user_name=c" + std::to_string(c) + "&user_post=m" + std::to_string(i);
                if (has_marker(post_form(cli, body))) ++acked;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(acked.load(), kClients * kEach);

    std::map<std::string, int> seen;
    // Counting by name and body catches both kinds of error: a lost post shrinks the map below
    // 1600, and a doubled one counts 2.
    for (const auto& row : site.stored()) ++seen[row.name + "/" + row.body];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kEach));
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

}  // namespace
}  // namespace qyx::site

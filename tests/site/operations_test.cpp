// Running the site: reload on SIGHUP, a backup while it serves, the feedback
// listing in its three formats, the storage ceiling told once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/contract.h"
#include "core/page.h"
#include "site/cli/options.h"
#include "site/store/sqlite/sqlite_store.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SiteOperations, ReloadSwapsThePageUnderLoadAndABadFileKeepsTheOld) {
    ScratchDir dir;
    const std::string data = dir.file("impressions.txt");
    write_file(data, "one\ntwo\n");
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", data, "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);

    // Readers check every page whole: the count and each of its items.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, seen_three{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            HttpClient cli(port);
            while (!done) {
                auto page = cli.Get(contract::kImpressionsPath);
                ImpressionPage held;
                const int n = page ? load_impressions(held, ByteBlock::from_bytes(page->body)) : -1;
                const bool whole = (n == 2 || n == 3) && item_text(held, 1).str() == "one" &&
                                   item_text(held, 2).str() == "two" && (n == 2 || item_text(held, 3).str() == "three");
                if (!page || page->status != 200 || !whole) ++bad;
                if (n == 3) ++seen_three;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_file(data, "one\ntwo\nthree\n");
    site.send_signal(SIGHUP);
    EXPECT_TRUE(site.wait_stderr("reloaded 3 impressions"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    write_file(data, "one\n\xBA\xC3\n");  // GBK where UTF-8 belongs, on line 2
    site.send_signal(SIGHUP);
    EXPECT_TRUE(site.wait_stderr(data + ":2: not valid UTF-8")) << site.stderr_text();
    const int before = seen_three;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(seen_three.load(), before);  // the good page stayed in service

    HttpClient cli(port);
    auto page = cli.Get(contract::kImpressionsPath);
    ASSERT_TRUE(page);
    ImpressionPage held;
    EXPECT_EQ(load_impressions(held, ByteBlock::from_bytes(page->body)), 3);
}

TEST(SiteOperations, BackupWhilePostsGoOnHoldsEverythingAcknowledgedBefore) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--no-access-log", "--post-limit", "off"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);

    std::mutex mutex;
    std::set<std::string> acked;
    std::atomic<bool> done{false};
    std::vector<std::thread> posters;
    for (int c = 0; c < 4; ++c)
        posters.emplace_back([&, c] {
            HttpClient cli(port);
            for (int i = 0; !done; ++i) {
                const std::string text = "c" + std::to_string(c) + "n" + std::to_string(i);
                if (has_marker(post_form(cli, "user_post=" + text))) {
                    std::lock_guard lock(mutex);
                    acked.insert(text);
                }
            }
        });
    while (true) {
        std::lock_guard lock(mutex);
        if (acked.size() >= 200) break;
    }
    std::set<std::string> before;
    {
        std::lock_guard lock(mutex);
        before = acked;
    }
    const std::string copy = dir.file("copy.db");
    auto r = run_site({"backup", "--db", db, "--to", copy});
    done = true;
    for (auto& t : posters) t.join();
    ASSERT_EQ(r.code, 0) << r.err;

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    Database held(raw);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    held.reset();

    std::multiset<std::string> in_copy;
    for (const auto& row : read_stored(copy)) in_copy.insert(row.body);
    for (const auto& text : before) EXPECT_EQ(in_copy.count(text), 1u) << text;
    for (const auto& text : in_copy) EXPECT_EQ(in_copy.count(text), 1u) << text;

    auto self = run_site({"backup", "--db", db, "--to", db});
    EXPECT_EQ(self.code, 1);
    EXPECT_NE(self.err.find("overwrite the database"), std::string::npos) << self.err;
}

TEST(SiteOperations, FeedbackListsTextCsvAndJsonSinceAGivenTime) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    {
        std::string error;
        auto store = take(SqliteStore::open(db, StoreSettings{}), error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(outcome(store->add({parse_since("2024-01-15").value(), "127.0.0.2", "old", "january"})), AddResult::Stored);
        ASSERT_EQ(outcome(store->add({parse_since("2024-03-01 12:30").value(), "127.0.0.3", "\xBA\xC3",
                              "say \"hi\",\r\nthen\x1B[2J\\"})),
                  AddResult::Stored);
    }
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    } cases[] = {
        {{"--since", "2024-02-01"}, {"#2  2024-03-01 12:30:00", "  好\n    say \"hi\",\n    then\xEF\xBF\xBD[2J\\"}, {"january"}},
        {{"--since", "2024-03-01T12:30:01"}, {"no messages yet"}, {"january"}},
        {{"--format", "csv"},
         {"id,received,peer,name,message\r\n",
          "2,2024-03-01T12:30:00", ",\"127.0.0.3\",\"好\",\"say \"\"hi\"\",\r\nthen\xEF\xBF\xBD[2J\\\"\r\n",
          "1,2024-01-15T00:00:00"},
         {"\x1B"}},
        {{"--format", "json", "--since", "2024-03-01 12:30"},
         {"[\n{\"id\":2,", "\"name\":\"好\",\"message\":\"say \\\"hi\\\",\\r\\nthen\\u001b[2J\\\\\"}\n]\n"},
         {"january", "\x1B"}},
        {{"--format", "json", "--since", "2030-01-01"}, {"[]\n"}, {"id"}},
        {{"--limit", "1"}, {"#2 "}, {"#1 "}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"feedback", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[3] + " " + args[4]);
        auto r = run_site(args);
        EXPECT_EQ(r.code, 0) << r.err;
        for (const auto& h : c.holds) EXPECT_NE(r.out.find(h), std::string::npos) << h << "\n--- in ---\n" << r.out;
        for (const auto& l : c.lacks) EXPECT_EQ(r.out.find(l), std::string::npos) << l;
    }
}

TEST(SiteOperations, AFullStoreIsLoggedOnceNotPerPost) {
    ScratchDir dir;
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--max-stored", "1", "--post-limit", "off"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);
    HttpClient cli(port);
    const std::string body = "user_post=" + std::string(4096, 'm');
    int stored = 0, full = 0;
    for (int i = 0; i < 300 && full < 10; ++i) {
        auto r = post_form(cli, body);
        ASSERT_TRUE(r);
        if (has_marker(r)) ++stored;
        else if (r->status == 507) ++full;
    }
    EXPECT_EQ(stored, 256);  // 1 MiB of 4 KiB messages
    EXPECT_EQ(full, 10);
    EXPECT_EQ(count_of(site.stderr_text(), "the feedback store is full"), 1u) << site.stderr_text();
}

TEST(SiteOperations, TheAccessLogNamesTheAddressUsedForLimitsAndNoContent) {
    ScratchDir dir;
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--trust-proxy", "127.0.0.0/8"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);
    HttpClient cli(port, "127.0.0.4");
    ASSERT_TRUE(has_marker(cli.Post(contract::kFeedbackPath, "user_name=secretname&user_post=secretbody",
                                    "application/x-www-form-urlencoded", "X-Forwarded-For: 203.0.113.9\r\n")));
    ASSERT_TRUE(cli.Get("/yinxiang\x1b[2J", "X-Forwarded-For: 203.0.113.10\r\n"));
    ASSERT_TRUE(site.wait_stderr("203.0.113.10 \"GET /yinxiang?[2J\" 404"));
    const std::string log = site.stderr_text();
    EXPECT_NE(log.find("203.0.113.9 \"POST /list/link/add_messages.asp\" 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(SiteOperations, CommandLinesOfTheNewOptions) {
    ScratchDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--post-limit", "5"}, {"--post-limit", "0/10"}, {"--max-stored", "x"},
          {"--trust-proxy", "1.2.3.4/40"}, {"--request-timeout", "0"}, {"feedback", "--format", "xml"},
          {"feedback", "--since", "2024-13-01"}, {"feedback", "--since", "yesterday"}, {"backup", "--db", "x.db"},
          {"frobnicate"}}) {
        auto r = run_site(args);
        EXPECT_EQ(r.code, 2) << args[0] << " " << args[1 % args.size()];
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    auto other = run_site({"--listen", "127.0.0.1:0", "--db", "mysql://site:hunter2@db.example/x"});
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find("unknown kind of database URI"), std::string::npos) << other.err;
    EXPECT_EQ(other.err.find("hunter2"), std::string::npos) << other.err;
    EXPECT_FALSE(std::filesystem::exists("mysql:"));  // no folder made for it
#ifndef QYX_SITE_PG
    auto pg = run_site({"feedback", "--db", "postgresql://site@db.example/feedback"});
    EXPECT_EQ(pg.code, 1);
    EXPECT_NE(pg.err.find("built without PostgreSQL support"), std::string::npos) << pg.err;
#endif
}

#ifdef QYX_SITE_PG
// Nothing listens on port 1: every command fails at the connection, and no
// message, start-up line included, shows the password.
TEST(SiteOperations, AnUnreachableDatabaseIsNamedWithoutItsPassword) {
    ScratchDir dir;
    const std::string uri = "postgresql://site:hunter%32secret@127.0.0.1:1/feedback?connect_timeout=2";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"feedback", "--db", uri}, {"backup", "--db", uri, "--to", dir.file("b.dump")}}) {
        auto r = run_site(args);
        EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("hunter"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.dump")));
    // Serving, it waits for the database, and says so.
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", uri});
    ASSERT_GT(site.wait_listening(), 0) << site.stderr_text();
    EXPECT_TRUE(site.wait_stderr("not reachable yet")) << site.stderr_text();
    EXPECT_NE(site.stderr_text().find("127.0.0.1"), std::string::npos) << site.stderr_text();
    EXPECT_EQ(site.stderr_text().find("hunter"), std::string::npos) << site.stderr_text();
}
#endif

}  // namespace
}  // namespace qyx::site

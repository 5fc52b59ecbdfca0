// Running the site: reload on SIGHUP, a backup that would overwrite its
// database, the storage ceiling told once, the access log, command lines.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>

#include "core/contract.h"
#include "core/page.h"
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
                // Two or three items: one page of seven either way, a count of 10.
                const int n = page ? load_impressions(held, ByteBlock::from_bytes(page->body)) : -1;
                const bool three = item_text(held, 3).str() == "three";
                const bool whole = n == 10 && item_text(held, 1).str() == "one" && item_text(held, 2).str() == "two" &&
                                   (three || item_text(held, 3).empty());
                if (!page || page->status != 200 || !whole) ++bad;
                if (whole && three) ++seen_three;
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
    EXPECT_EQ(load_impressions(held, ByteBlock::from_bytes(page->body)), 10);
    EXPECT_EQ(item_text(held, 3).str(), "three");
}

// A backup while posts go on, and the feedback listing, are held to the
// store behaviours for every store; this refusal is SQLite's own.
TEST(SiteOperations, BackupRefusesToWriteOverTheDatabaseItself) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    std::string error;
    {
        auto store = take(SqliteStore::open(db, StoreSettings{}), error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(outcome(store->add({1, "127.0.0.1", "n", "kept"})), AddResult::Stored);
    }
    auto self = run_site({"backup", "--db", db, "--to", db});
    EXPECT_EQ(self.code, 1);
    EXPECT_NE(self.err.find("overwrite the database"), std::string::npos) << self.err;
    auto rows = read_stored(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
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
        EXPECT_NE(r.err.find("\nTry 'qianyuxia-site "), std::string::npos) << r.err;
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

// The built qianyuxia-site as a process: start-up failures, the feedback
// command, and acknowledged messages surviving a SIGKILL.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

// Each bad data file must stop the start with a nonzero exit and a stderr naming the file, plus
// the line when the fault is in the encoding.
TEST(SiteProcess, BadDataFileStopsTheStartNamingFileAndLine) {
    ScratchDir dir;
    // The offending bytes sit on the second line, so the message must say :2.
    write_file(dir.file("bad.txt"), "好\n\xBA\xC3\n");
    write_file(dir.file("empty.txt"), "");
    const struct {
        std::string data;
        std::string says;
    } cases[] = {
        {dir.file("bad.txt"), dir.file("bad.txt") + ":2: not valid UTF-8"},
        {dir.file("empty.txt"), dir.file("empty.txt") + ": holds no impressions"},
        {dir.file("missing.txt"), dir.file("missing.txt") + ": cannot open"},
    };
    for (const auto& c : cases) {
        auto r = run_site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", c.data});
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.out, "");  // never claims to listen
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(SiteProcess, BadCommandLinesAreRefused) {
    // Each argument list is malformed in one way: no port, a port above 65535, a bare address with
    // extra colons, an option missing its value, an unknown value, an unknown option, and an
    // option feedback does not take.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:70000"},
          {"--listen", "::1:80"}, {"--db"}, {"--sync", "sometimes"}, {"--bogus"}, {"feedback", "--listen", "x:1"}}) {
        auto r = run_site(args);
        // Every usage error exits 2 and ends with the try hint; args[0] labels the failing case.
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_NE(r.err.find("\nTry 'qianyuxia-site "), std::string::npos) << r.err;
    }
}

TEST(SiteProcess, APortInUseGivesAClearMessageNotAHang) {
    ScratchDir dir;
    SiteProcess first({"--listen", "127.0.0.1:0", "--db", dir.file("a.db")});
    const int port = first.wait_listening();
    ASSERT_GT(port, 0);
    // The second instance asks for the exact port the first holds, so binding fails; wait_exit
    // returning 2 shows it exits instead of hanging.
    SiteProcess second({"--listen", "127.0.0.1:" + std::to_string(port), "--db", dir.file("b.db")});
    EXPECT_EQ(second.wait_exit(), 2);
    EXPECT_NE(second.stderr_text().find("already in use"), std::string::npos) << second.stderr_text();
}

TEST(SiteProcess, FeedbackCommandListsNewestFirstInUtf8) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    {
        SiteProcess site({"--listen", "127.0.0.1:0", "--db", db});
        const int port = site.wait_listening();
        ASSERT_GT(port, 0);
        HttpClient cli(port);
        ASSERT_TRUE(has_marker(post_form(cli, "user_name=%BA%C3&user_post=first")));
        ASSERT_TRUE(has_marker(post_form(cli, "user_name=b&user_post=%C1%F4%D1%D4")));
    }  // killed: nothing is lost for the listing either
    // The site is gone by now, so feedback reads the database file alone.
    auto r = run_site({"feedback", "--db", db});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::size_t second = r.out.find("b\n    留言\n");
    const std::size_t first = r.out.find("好\n    first\n");
    ASSERT_NE(second, std::string::npos) << r.out;
    ASSERT_NE(first, std::string::npos) << r.out;
    // The post made later must be listed first.
    EXPECT_LT(second, first);

    auto missing = run_site({"feedback", "--db", dir.file("nothing-here.db")});
    // A missing database is a runtime failure with exit 1, and its message names the file.
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("nothing-here.db"), std::string::npos);
}

TEST(SiteProcess, EveryAcknowledgedMessageSurvivesASigkillMidLoad) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--no-access-log", "--post-limit", "off"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);

    // 8 clients of 200 posts give 1600 bodies such as c3m17, each unique across the run.
    constexpr int kClients = 8, kEach = 200;
    std::mutex mutex;
    std::set<std::string> acked;
    std::atomic<int> count{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            HttpClient cli(port);
            cli.set_read_timeout(5);
            for (int i = 0; i < kEach; ++i) {
                const std::string post = "c" + std::to_string(c) + "m" + std::to_string(i);
                auto r = post_form(cli, "user_name=k&user_post=" + post);
                if (!r) return;  // the site is gone
                if (has_marker(r)) {
                    std::lock_guard lock(mutex);
                    acked.insert(post);
                    ++count;
                }
            }
        });
    // Kill it once the load is well under way, not before and not after.
    while (count < kClients * kEach / 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above ends at 1600/3 = 533 with integer division, so at least 533 posts are
    // acknowledged when the kill is sent.
    site.kill_hard();
    for (auto& t : clients) t.join();
    // A process ended by a signal reports 128 plus that signal's number, so this shows the kill
    // ended it and not a clean exit.
    EXPECT_EQ(site.wait_exit(), 128 + SIGKILL);
    EXPECT_LT(acked.size(), static_cast<std::size_t>(kClients * kEach)) << "the kill came too late to prove anything";

    // A new start recovers the database; every acknowledged message is there, once.
    SiteProcess again({"--listen", "127.0.0.1:0", "--db", db});
    // The database is read only after the restarted site listens, so its recovery has already run.
    ASSERT_GT(again.wait_listening(), 0);
    std::multiset<std::string> stored;
    for (const auto& row : read_stored(db)) stored.insert(row.body);
    for (const auto& post : acked) EXPECT_EQ(stored.count(post), 1u) << post;
    // A multiset keeps duplicates, so this fails on any body stored twice, acknowledged or not.
    for (const auto& body : stored) EXPECT_EQ(stored.count(body), 1u) << body;
}

}  // namespace
}  // namespace qyx::site

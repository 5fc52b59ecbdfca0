// Several qianyuxia-site processes on one PostgreSQL database, as they run
// behind nginx: posts to both at once, one of them killed, the database
// stopped and started under load.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "pg_fixture.h"
#include "post_load.h"
#include "site/store/pg/store.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Credentials the way a deployment keeps them: a password file, not the URI.
std::string tcp_uri_with_passfile(const PgServer& server, const std::string& db) {
    const std::string passfile = server.folder() + "/pgpass";
    std::ofstream(passfile) << "127.0.0.1:" << server.port() << ":*:postgres:" << server.password() << "\n";
    chmod(passfile.c_str(), 0600);
    setenv("PGPASSFILE", passfile.c_str(), 1);  // the site processes inherit it
    return server.tcp_uri(db);
}

class TwoSites : public ::testing::Test {
protected:
    void SetUp() override {
        QYX_REQUIRE_PG(server_);
        const std::string db = server_.create_database();
        ASSERT_FALSE(db.empty()) << server_.why();
        uri_ = tcp_uri_with_passfile(server_, db);
        for (auto& site : sites_) {
            site = std::make_unique<SiteProcess>(
                std::vector<std::string>{"--db", uri_, "--listen", "127.0.0.1:0", "--post-limit", "off",
                                         "--no-access-log"});
        }
        for (int i = 0; i < 2; ++i) {
            ports_[i] = sites_[i]->wait_listening();
            ASSERT_GT(ports_[i], 0) << sites_[i]->stderr_text();
        }
    }

    PgServer& server_ = shared_pg_server();
    std::string uri_;
    std::unique_ptr<SiteProcess> sites_[2];
    int ports_[2] = {0, 0};
};

TEST_F(TwoSites, PostsToBothAtOnceAreAllStoredOnce) {
    constexpr int kClientsEach = 4, kPosts = 100;
    Tally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int s = 0; s < 2; ++s)
        for (int c = 0; c < kClientsEach; ++c)
            clients.emplace_back(post_load, ports_[s], "s" + std::to_string(s) + "c" + std::to_string(c), kPosts,
                                 std::cref(stop), std::ref(tally));
    for (auto& t : clients) t.join();
    EXPECT_EQ(tally.acked.size(), 2u * kClientsEach * kPosts);
    EXPECT_EQ(tally.refused, 0);
    const auto stored = stored_bodies(uri_);
    EXPECT_EQ(stored.size(), tally.acked.size());
    expect_acked_once(stored, tally);
    for (auto& site : sites_) EXPECT_EQ(site->stderr_text().find(server_.password()), std::string::npos);
}

TEST_F(TwoSites, ASigkilledInstanceLosesNoAcknowledgedPostAndTheOtherGoesOn) {
    constexpr int kClientsEach = 4, kPosts = 150;
    Tally survivor, killed;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClientsEach; ++c) {
        clients.emplace_back(post_load, ports_[0], "a" + std::to_string(c), kPosts, std::cref(stop),
                             std::ref(survivor));
        clients.emplace_back(post_load, ports_[1], "b" + std::to_string(c), kPosts, std::cref(stop),
                             std::ref(killed));
    }
    EXPECT_TRUE(wait_until([&] { return killed.acked_count >= kClientsEach * kPosts / 3; }));
    sites_[1]->kill_hard();
    for (auto& t : clients) t.join();
    EXPECT_EQ(sites_[1]->wait_exit(), 128 + SIGKILL);
    EXPECT_LT(killed.acked.size(), static_cast<std::size_t>(kClientsEach * kPosts))
        << "the kill came too late to prove anything";
    EXPECT_EQ(survivor.acked.size(), static_cast<std::size_t>(kClientsEach * kPosts));

    const auto stored = stored_bodies(uri_);
    expect_acked_once(stored, survivor);
    expect_acked_once(stored, killed);
}

TEST_F(TwoSites, ADatabaseOutageRefusesPostsLosesNoAcknowledgedOneAndEndsByItself) {
    Tally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int s = 0; s < 2; ++s)
        for (int c = 0; c < 2; ++c)
            clients.emplace_back(post_load, ports_[s], "s" + std::to_string(s) + "c" + std::to_string(c), 1000000,
                                 std::cref(stop), std::ref(tally));
    const bool loaded = wait_until([&] { return tally.acked_count >= 200; });
    const bool stopped = loaded && server_.stop();
    if (!stopped) {
        stop = true;
        for (auto& t : clients) t.join();
        FAIL() << (loaded ? server_.why() : "the load did not get going");
    }

    // While it is down every post is answered, at once, by the page without the marker.
    for (int s = 0; s < 2; ++s) {
        HttpClient cli(ports_[s]);
        for (int i = 0; i < 3; ++i) {
            auto r = post_form(cli, "user_post=during" + std::to_string(s) + "x" + std::to_string(i));
            EXPECT_TRUE(r) << "no answer from site " << s;
            if (!r) break;
            EXPECT_EQ(r->status, 503);
            EXPECT_FALSE(has_marker(r));
        }
    }
    const int refused_while_down = tally.refused;
    const bool started = server_.start();
    EXPECT_TRUE(started) << server_.why();

    // Back without a restart of the sites: each takes posts again.
    for (int s = 0; s < 2; ++s) {
        HttpClient cli(ports_[s]);
        bool accepted = false;
        for (int i = 0; i < 200 && !accepted; ++i) {
            accepted = has_marker(post_form(cli, "user_post=after" + std::to_string(s) + "x" + std::to_string(i)));
            if (!accepted) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(accepted) << "site " << s << " still refuses after the database is back";
    }
    const int acked_after = tally.acked_count;
    EXPECT_TRUE(wait_until([&] { return tally.acked_count >= acked_after + 100; }, 10s))
        << "the load did not pick up again";
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_GT(refused_while_down, 0) << "the load never met the outage";
    EXPECT_EQ(tally.bad_refusals, 0);

    const auto stored = stored_bodies(uri_);
    expect_acked_once(stored, tally);
    for (const auto& [body, count] : stored) EXPECT_EQ(body.rfind("during", 0), std::string::npos) << body;
}

// Whatever the database does, a post is answered within the request time
// limit, and SIGTERM ends the site within a bound: here the database hangs
// (SIGSTOP), with a post in flight when the signal comes.
TEST(SitePgHung, PostsAreAnsweredInTimeAndSigtermEndsTheSite) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    // No storage ceiling: a batch goes straight to its insert, which the hung
    // server takes and may yet commit.
    SiteProcess site({"--db", server.uri(db), "--listen", "127.0.0.1:0", "--post-limit", "off", "--no-access-log",
                      "--request-timeout", "2", "--max-stored", "0"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0) << site.stderr_text();
    HttpClient cli(port);
    ASSERT_TRUE(has_marker(post_form(cli, "user_post=before")));

    ASSERT_TRUE(server.pause()) << server.why();
    struct Resume {
        PgServer& server;
        ~Resume() { server.resume(); }
    } resume{server};
    using Clock = std::chrono::steady_clock;
    auto began = Clock::now();
    auto r = post_form(cli, "user_post=hung");
    const auto took = Clock::now() - began;
    ASSERT_TRUE(r) << "no answer while the database hangs";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "5");
    EXPECT_FALSE(has_marker(r));
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(site.wait_stderr("outcome unknown")) << site.stderr_text();

    HttpResult in_flight;
    std::thread poster([&] {
        HttpClient other(port);
        in_flight = post_form(other, "user_post=in-flight");
    });
    std::this_thread::sleep_for(500ms);
    site.send_signal(SIGTERM);
    began = Clock::now();
    const int code = site.wait_exit(8000);
    const auto stopping = Clock::now() - began;
    poster.join();
    EXPECT_EQ(code, 0) << site.stderr_text();
    EXPECT_LT(stopping, 5s);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf("with the database hung: a post answered in %lld ms, SIGTERM ended the site in %lld ms\n",
                static_cast<long long>(duration_cast<milliseconds>(took).count()),
                static_cast<long long>(duration_cast<milliseconds>(stopping).count()));
    // Answered as not stored, or the connection closed: never acknowledged.
    if (in_flight) {
        EXPECT_EQ(in_flight->status, 503);
    }
    EXPECT_FALSE(has_marker(in_flight));
}

}  // namespace
}  // namespace qyx::site

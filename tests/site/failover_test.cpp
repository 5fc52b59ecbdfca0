// When the database machine dies: two site instances under load on a primary
// with a synchronous standby, the primary killed with SIGKILL, the standby
// promoted, by hand or by Patroni. Every acknowledged post must be on the new
// primary exactly once, and both instances take posts again without a
// restart. Each test prints its figures. Skipped where PostgreSQL, or Patroni
// and etcd, are not installed.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "patroni_fixture.h"
#include "pg_fixture.h"
#include "post_load.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Runs one statement as the user and password the URI and PGPASSFILE give.
bool run_sql(const std::string& uri, const std::string& sql, std::string& error) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(uri.c_str()), &PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQstatus(c.get()) == CONNECTION_OK ? PQexec(c.get(), sql.c_str()) : nullptr, &PQclear);
    if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
    error = PQerrorMessage(c.get());
    return false;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two site instances on one URI, two clients posting to each, until the end
// of the test.
class Failover : public ::testing::Test {
protected:
    ~Failover() override { stop_load(); }

    void start_sites(const std::string& uri, const std::string& passfile) {
        setenv("PGPASSFILE", passfile.c_str(), 1);  // the site processes inherit it
        uri_ = uri;
        for (int s = 0; s < 2; ++s) {
            sites_[s] = std::make_unique<SiteProcess>(std::vector<std::string>{
                "--db", uri, "--listen", "127.0.0.1:0", "--post-limit", "off", "--no-access-log"});
            ports_[s] = sites_[s]->wait_listening();
            ASSERT_GT(ports_[s], 0) << sites_[s]->stderr_text();
        }
    }

    // Starts the load and waits until it is well under way.
    bool start_load() {
        for (int s = 0; s < 2; ++s)
            for (int c = 0; c < 2; ++c)
                clients_.emplace_back(post_load, ports_[s], "s" + std::to_string(s) + "c" + std::to_string(c),
                                      1000000, std::cref(stop_), std::ref(tallies_[s]));
        return wait_until([this] { return tallies_[0].acked_count >= 100 && tallies_[1].acked_count >= 100; });
    }

    void stop_load() {
        stop_ = true;
        for (auto& t : clients_) t.join();
        clients_.clear();
    }

    // Waits until both instances, having refused or held posts after the
    // kill, take them again; the milliseconds from the kill to the first post taken, or
    // -1 for an instance that did not within the bound.
    std::vector<long> wait_taken_again(std::chrono::seconds bound) {
        wait_until(
            [this] {
                if (tallies_[0].taken_again_after(killed_at_) && tallies_[1].taken_again_after(killed_at_))
                    return true;
                std::this_thread::sleep_for(20ms);
                return false;
            },
            bound);
        std::vector<long> after;
        for (auto& tally : tallies_) {
            const auto first = tally.taken_again_after(killed_at_);
            after.push_back(first ? static_cast<long>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(*first - killed_at_).count())
                                  : -1);
        }
        return after;
    }

    // While no server takes writes (once the dead primary's sessions have
    // noticed), a new post is refused at once, with a hint when to retry.
    // The load's own posts in flight at the kill may instead be held until
    // their outcome is learned.
    void expect_refused_meanwhile() {
        std::this_thread::sleep_for(300ms);
        for (int s = 0; s < 2; ++s) {
            HttpClient cli(ports_[s]);
            const auto sent = Clock::now();
            auto r = post_form(cli, "user_post=meanwhile");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 503);
            EXPECT_EQ(r->get_header_value("Retry-After"), "5");
            EXPECT_LT(Clock::now() - sent, 2s);
        }
    }

    // Stops the load and checks, on the new primary, that every acknowledged
    // post is there once, and that each instance told of the outage once and
    // of its end once; prints the figures.
    void check_stored(const std::string& what, const std::vector<long>& back_after_ms) {
        const int before[2] = {tallies_[0].acked_count, tallies_[1].acked_count};
        EXPECT_TRUE(wait_until([&] {
            return tallies_[0].acked_count >= before[0] + 100 && tallies_[1].acked_count >= before[1] + 100;
        }, 10s)) << "the load did not pick up again";
        stop_load();
        const auto stored = stored_bodies(uri_);
        int acked = 0, lost = 0;
        for (auto& tally : tallies_) {
            expect_acked_once(stored, tally);
            EXPECT_TRUE(tally.met_outage(500ms)) << "the load never met the failover";
            EXPECT_EQ(tally.bad_refusals, 0) << "a refusal other than 503 with Retry-After";
            acked += static_cast<int>(tally.acked.size());
            lost += count_lost(stored, tally);
        }
        for (auto& site : sites_) {
            const std::string log = site->stderr_text();
            EXPECT_EQ(occurrences(log, "store: waiting for a primary"), 1) << log;
            EXPECT_EQ(occurrences(log, "store: connected to a primary again"), 1) << log;
        }
        std::printf("[ figures  ] %s: %d posts acknowledged, %d lost, %d doubled; taking posts again %ld ms and "
                    "%ld ms after the kill\n",
                    what.c_str(), acked, lost, count_doubled(stored), back_after_ms[0], back_after_ms[1]);
        std::fflush(stdout);
    }

    std::string uri_;
    std::unique_ptr<SiteProcess> sites_[2];
    int ports_[2] = {0, 0};
    Tally tallies_[2];
    std::atomic<bool> stop_{false};
    std::vector<std::thread> clients_;
    Clock::time_point killed_at_;
};

TEST_F(Failover, AStandbyPromotedByHandHasEveryAcknowledgedPostAndBothInstancesGoOn) {
    PgServer primary;
    QYX_REQUIRE_PG(primary);
    const std::string db = primary.create_database();
    ASSERT_FALSE(db.empty()) << primary.why();
    PgServer standby(PgServer::StandbyOf{primary});
    ASSERT_TRUE(standby.ok()) << standby.why();
    // Set on the primary only: the promoted standby has no standby to wait for.
    std::string error;
    ASSERT_TRUE(primary.exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'", error)) << error;
    ASSERT_TRUE(primary.exec("postgres", "SELECT pg_reload_conf()", error)) << error;
    ASSERT_TRUE(wait_until([&] {
        std::string not_yet;
        return primary.exec("postgres",
                            "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_stat_replication WHERE sync_state = 'sync')"
                            " THEN RAISE 'no synchronous standby yet'; END IF; END$$",
                            not_yet);
    })) << "the standby never became synchronous";

    const std::string passfile = primary.folder() + "/pgpass";
    write_file(passfile, "127.0.0.1:*:*:postgres:" + primary.password() + "\n");
    chmod(passfile.c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(start_sites("postgresql://postgres@127.0.0.1:" + std::to_string(primary.port()) +
                                            ",127.0.0.1:" + std::to_string(standby.port()) + "/" + db +
                                            "?target_session_attrs=read-write",
                                        passfile));
    ASSERT_TRUE(start_load()) << "the load did not get going";

    killed_at_ = Clock::now();
    ASSERT_TRUE(primary.kill_hard());
    ASSERT_NO_FATAL_FAILURE(expect_refused_meanwhile());
    std::this_thread::sleep_until(killed_at_ + 1s);  // an operator, or a script, notices
    ASSERT_TRUE(standby.promote()) << standby.why();

    const std::vector<long> back = wait_taken_again(20s);
    for (int s = 0; s < 2; ++s) EXPECT_GE(back[s], 0) << "site " << s << " never took posts again";
    check_stored("standby promoted by hand", back);
}

TEST_F(Failover, PatroniPromotesTheSynchronousStandbyAndTheOldPrimaryRejoinsAsOne) {
    PatroniCluster cluster(QYX_DEPLOY_PATRONI_CONF);
    QYX_REQUIRE_PATRONI(cluster);
    const int old_leader = cluster.leader();
    ASSERT_GE(old_leader, 0);
    setenv("PGPASSFILE", cluster.passfile().c_str(), 1);
    std::string error;
    // Replayed on the standby before the sites start: libpq tries the next
    // host only when one cannot be reached, not when it lacks the database.
    ASSERT_TRUE(run_sql(cluster.uri("postgres") + "&options=-csynchronous_commit%3Dremote_apply",
                        "CREATE DATABASE feedback", error))
        << error;
    ASSERT_NO_FATAL_FAILURE(start_sites(cluster.uri("feedback"), cluster.passfile()));
    ASSERT_TRUE(start_load()) << "the load did not get going";

    killed_at_ = Clock::now();
    cluster.kill_hard(old_leader);
    ASSERT_NO_FATAL_FAILURE(expect_refused_meanwhile());
    const std::vector<long> back = wait_taken_again(40s);
    for (int s = 0; s < 2; ++s) EXPECT_GE(back[s], 0) << "site " << s << " never took posts again";
    EXPECT_EQ(cluster.leader(), 1 - old_leader) << cluster.log(1 - old_leader);
    check_stored("Patroni failover", back);

    // Its supervisor starts Patroni again: it rewinds and follows the new
    // primary, as its synchronous standby.
    const auto restarted = Clock::now();
    ASSERT_TRUE(cluster.start(old_leader)) << cluster.why();
    EXPECT_TRUE(wait_until(
        [&] {
            if (cluster.answers(old_leader, "/sync")) return true;
            std::this_thread::sleep_for(200ms);
            return false;
        },
        60s))
        << cluster.log(old_leader);
    std::printf("[ figures  ] the old primary a synchronous standby again %ld ms after its Patroni started\n",
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()));
    const std::string list = cluster.patronictl(old_leader, "list");
    std::printf("%s", list.c_str());
    EXPECT_NE(list.find("Leader"), std::string::npos) << list;
    EXPECT_NE(list.find("Sync Standby"), std::string::npos) << list;

    // The maker reads the feedback from the standby, which is read-only.
    auto listed = run_site({"feedback", "--db", cluster.uri("feedback", "standby"), "--format", "csv"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"s0c0n"), std::string::npos) << listed.out.substr(0, 400);
}

}  // namespace
}  // namespace qyx::site

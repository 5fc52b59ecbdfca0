// What only the PostgreSQL store meets: a server that goes away and comes
// back, credentials from several places, the server's own tools run for a
// backup, a server that does not sync. What every store keeps is in the store
// behaviours.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "pg_fixture.h"
#include "site/store/message_store.h"
#include "site/store/pg/backup.h"
#include "site/store/pg/store.h"

namespace qyx::site {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;
using testing::shared_pg_server;
using testing::AddResult;
using testing::ok;
using testing::outcome;
using testing::take;
using Clock = std::chrono::steady_clock;

std::vector<StoredMessage> read_all(MessageStore& store) {
    std::vector<StoredMessage> rows;
    std::string error;
    EXPECT_TRUE(ok(store.read({}, [&rows](const StoredMessage& m) { rows.push_back(m); }), error)) << error;
    return rows;
}

// The URI over TCP with the password in it.
std::string uri_with_password(const PgServer& server, const std::string& db) {
    return "postgresql://postgres:" + server.password() + "@127.0.0.1:" + std::to_string(server.port()) + "/" + db;
}

// Posts from several threads through one store while the server stops (a
// clean shutdown, or a crash) and starts again.
void post_through_an_outage(PgServer& server, bool crash) {
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    ::testing::internal::CaptureStderr();  // what the store says must not hold the password
    std::string error;
    auto store = take(open_pg_store(uri_with_password(server, db), {}), error);
    ASSERT_TRUE(store) << error;

    struct Outcome {
        std::string body;
        AddResult result;
        Clock::time_point began, ended;
    };
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::atomic<bool> finish{false}, outage{false};
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    // Six posting all along, and one more from the moment the server is
    // down: the others may be waiting to learn how a cut-off commit went.
    for (int t = 0; t < 7; ++t) {
        threads.emplace_back([&, t] {
            while (t == 6 && !outage && !finish) std::this_thread::sleep_for(1ms);
            for (int i = 0; !finish; ++i) {
                const std::string body = "t" + std::to_string(t) + "n" + std::to_string(i);
                const auto began = Clock::now();
                // As the site waits: within a request time limit.
                const AddResult r = outcome(store->add({i, "127.0.0.1", "n", body}, Clock::now() + 10s));
                const auto ended = Clock::now();
                if (r == AddResult::Stored) ++stored;
                {
                    std::lock_guard lock(mutex);
                    outcomes.push_back({body, r, began, ended});
                }
                if (r != AddResult::Stored) std::this_thread::sleep_for(1ms);  // as a person would
            }
        });
    }
    auto wait_for_stored = [&](int n) {
        const auto deadline = Clock::now() + 30s;
        while (stored < n && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return stored >= n;
    };
    const bool stored_before = wait_for_stored(100);
    const bool stopped = server.stop(crash);
    const auto down = Clock::now();
    outage = true;
    std::this_thread::sleep_for(700ms);
    const auto restarting = Clock::now();
    const bool started = server.start();
    const auto up = Clock::now();
    const bool stored_after = started && wait_for_stored(stored + 100);
    std::this_thread::sleep_until(up + 1500ms);  // and a while past the first reconnect
    finish = true;
    for (std::thread& t : threads) t.join();
    store.reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored_before && stopped && started && stored_after) << server.why();

    std::map<std::string, int> in_db;
    {
        auto reader = take(open_pg_store(server.uri(db), {}), error);
        ASSERT_TRUE(reader) << error;
        for (const StoredMessage& m : read_all(*reader)) ++in_db[m.body];
    }
    int during = 0, after = 0, unknown = 0;
    for (const Outcome& o : outcomes) {
        const int copies = in_db.count(o.body) ? in_db[o.body] : 0;
        EXPECT_LE(copies, 1) << o.body << " stored twice";
        // A commit cut off half way is asked about before the post is
        // answered: Stored exactly when it is in the database.
        if (o.result == AddResult::Stored) {
            EXPECT_EQ(copies, 1) << o.body << " acknowledged, then lost";
        }
        if (o.result == AddResult::Failed) {
            EXPECT_EQ(copies, 0) << o.body << " refused, yet stored";
        }
        if (o.result == AddResult::Unknown) ++unknown;
        if (o.began > down && o.ended < restarting) {
            ++during;
            EXPECT_EQ(o.result, AddResult::Failed) << o.body << " answered while the server was down";
            EXPECT_LT(o.ended - o.began, 5s) << "a refusal must not wait long";
        }
        if (o.began > up + 1s) {
            ++after;
            EXPECT_EQ(o.result, AddResult::Stored) << o.body << " refused after the server came back";
        }
    }
    EXPECT_GT(during, 0) << "no post was tried during the outage";
    std::printf("%zu posts: %d during the outage, %d a second after it, %d with their outcome unknown\n",
                outcomes.size(), during, after, unknown);
    EXPECT_GT(after, 0);
    // The server came back well within the time limit: every outcome was learned.
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(said.find(server.password()), std::string::npos) << said;
}

TEST(PgStore, RefusesPostsWhileTheServerIsDownAndTakesThemAgainAfter) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    post_through_an_outage(server, false);
}

TEST(PgStore, KeepsEveryAcknowledgedPostThroughAServerCrash) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    post_through_an_outage(server, true);
}

// A server that hangs (SIGSTOP: connections stay open, nothing answers)
// holds no post past its deadline, nor the store when it closes. A post whose
// batch was on the wire is Unknown and may be stored once the server goes on;
// one still queued is Failed and never stored.
TEST(PgStore, AHungServerHoldsNoPostPastItsDeadline) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::string error;
    auto store = take(open_pg_store(server.uri(db), {}), error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(outcome(store->add({1, "127.0.0.1", "n", "before"})), AddResult::Stored);
    ASSERT_TRUE(server.pause()) << server.why();

    constexpr int kPosts = 8;
    std::vector<AddResult> results(kPosts);
    std::vector<Clock::duration> took(kPosts);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPosts; ++i) {
        threads.emplace_back([&, i] {
            const auto began = Clock::now();
            results[i] = outcome(store->add({i, "127.0.0.1", "n", "hung" + std::to_string(i)}, began + 1s));
            took[i] = Clock::now() - began;
            ++answered;
        });
        std::this_thread::sleep_for(10ms);  // a few batches' worth
    }
    const auto waited = Clock::now();
    while (answered < kPosts && Clock::now() - waited < 5s) std::this_thread::sleep_for(10ms);
    const bool all_answered = answered == kPosts;
    const auto closing = Clock::now();
    if (all_answered) store.reset();
    const auto closed = Clock::now();
    ASSERT_TRUE(server.resume()) << server.why();
    for (std::thread& t : threads) t.join();
    store.reset();
    ASSERT_TRUE(all_answered) << "posts waited on a hung server past their deadline";
    EXPECT_LT(closed - closing, 2s) << "closing the store waited on the hung server";

    auto reader = take(open_pg_store(server.uri(db), {}), error);
    ASSERT_TRUE(reader) << error;
    std::map<std::string, int> in_db;
    std::this_thread::sleep_for(300ms);  // what the resumed server still commits
    for (const StoredMessage& m : read_all(*reader)) ++in_db[m.body];
    int unknown = 0;
    for (int i = 0; i < kPosts; ++i) {
        const std::string body = "hung" + std::to_string(i);
        EXPECT_LT(took[i], 1500ms) << body;
        EXPECT_NE(results[i], AddResult::Stored) << body;
        if (results[i] == AddResult::Failed) {
            EXPECT_EQ(in_db.count(body), 0u) << body << " refused, yet stored";
        }
        if (results[i] == AddResult::Unknown) ++unknown;
    }
    EXPECT_GT(unknown, 0) << "no batch was on the wire when the server hung";
    EXPECT_EQ(in_db["before"], 1);
}

TEST(PgStore, ErrorTextsNeverHoldThePassword) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string pw = "Hunter2-Pa55";
    const std::string dead = "127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1);  // nothing listens
    const std::string live = "127.0.0.1:" + std::to_string(server.port());
    const std::string uris[] = {
        "postgresql://someone:" + pw + "@" + dead + "/db",
        "postgres://someone:" + pw + "@" + dead + "/db?connect_timeout=2",
        "postgresql://someone:Hunter2%2DPa55@" + dead + "/db",
        "postgresql://" + dead + "/db?user=someone&password=" + pw,
        "host=127.0.0.1 port=1 user=someone password='" + pw + "'",
        "postgresql://someone:" + pw + "@" + dead + "/db?sslmode=" + pw,  // a value libpq quotes back
        "postgresql://someone:" + pw + "@[::1/db",                          // a URI libpq cannot read
        "postgresql://postgres:" + pw + "@" + live + "/postgres",           // the wrong password
    };
    for (const std::string& uri : uris) {
        std::string error;
        EXPECT_FALSE(take(open_pg_store(uri, {}, OpenMode::Read), error)) << uri;
        EXPECT_FALSE(error.empty()) << uri;
        EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;
        // Serving, a server not there yet is waited for: told, and each post refused.
        std::string told;
        auto serving = take(open_pg_store(uri, {SyncMode::Normal, 0, [&told](const std::string& t) { told += t; }}),
                            error);
        if (serving) {
            EXPECT_FALSE(ok(serving->add({1, "127.0.0.1", "n", "b"}), error)) << uri;
        }
        EXPECT_FALSE(error.empty()) << uri;
        EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;
        EXPECT_EQ(told.find("Pa55"), std::string::npos) << told;
        error.clear();
        EXPECT_FALSE(ok(pg::dump_tables(pg::Endpoint(uri), {"feedback_message"}, server.folder() + "/x.dump", false), error));
        EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;
        // What the site may print when it names its database.
        EXPECT_EQ(pg::Endpoint(uri).scrub(uri).find("Pa55"), std::string::npos) << pg::Endpoint(uri).scrub(uri);
    }
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PgStore, TakesThePasswordFromTheUriAPassFileOrAServiceFile) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    const std::string passfile = server.folder() + "/pgpass";
    const std::string servicefile = server.folder() + "/pg_service.conf";
    std::ofstream(passfile) << "127.0.0.1:" << server.port() << ":*:postgres:" << server.password() << "\n";
    chmod(passfile.c_str(), 0600);  // libpq ignores a password file others can read
    std::ofstream(servicefile) << "[feedback]\nhost=127.0.0.1\nport=" << server.port() << "\ndbname=" << db
                               << "\nuser=postgres\npassword=" << server.password() << "\n";

    struct Case {
        const char* what;
        std::string uri;
        const char* env;
        std::string env_value;
        bool opens;
    };
    const Case cases[] = {
        {"in the URI", uri_with_password(server, db), "PGPASSFILE", "/nonexistent", true},
        {"from PGPASSFILE", server.tcp_uri(db), "PGPASSFILE", passfile, true},
        {"from a service file", "postgresql:///?service=feedback", "PGSERVICEFILE", servicefile, true},
        {"nowhere", server.tcp_uri(db), "PGPASSFILE", "/nonexistent", false},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.env, c.env_value);
        std::string error;
        auto store = take(open_pg_store(c.uri, {}), error);
        EXPECT_EQ(store != nullptr, c.opens) << c.what << ": " << error;
        if (store) {
            EXPECT_EQ(outcome(store->add({1, "127.0.0.1", "n", c.what})), AddResult::Stored) << c.what;
        }
    }
}

TEST(PgStore, BackupRunsPgDumpWithoutThePasswordOnItsCommandLine) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::string error;
    auto store = take(open_pg_store(uri_with_password(server, db), {}), error);
    ASSERT_TRUE(store) << error;
    // A pg_dump that writes down what it was given: its arguments (what ps
    // shows), the mode and content of the password file they name, and the
    // signals it starts with blocked.
    const std::string bin = server.folder() + "/fakebin";
    const std::string seen = server.folder() + "/seen";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/pg_dump") << R"py(#!/usr/bin/python3
import os, re, sys
seen = ")py" << seen << R"py("
status = open("/proc/self/status").read()
open(seen + ".blocked", "w").write(re.search(r"SigBlk:\s*(\w+)", status).group(1) + "\n")
open(seen + ".argv", "w").write("\n".join(sys.argv[1:]) + "\n")
passfile = re.search(r"passfile='([^']*)'", " ".join(sys.argv)).group(1)
open(seen + ".mode", "w").write("%o\n" % (os.stat(passfile).st_mode & 0o777))
open(seen + ".pass", "w").write(open(passfile).read())
for a in sys.argv:
    if a.startswith("--file="):
        open(a[len("--file="):], "w").close()
)py";
    chmod((bin + "/pg_dump").c_str(), 0755);
    const char* path = std::getenv("PATH");
    {
        // As in the site, whose threads all block the stop signals.
        sigset_t stop_signals, old_mask;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
        ScopedEnv env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
        const bool backed_up = ok(store->backup(server.folder() + "/b.dump", true), error);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        ASSERT_TRUE(backed_up) << error;
    }
    auto slurp = [](const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string argv = slurp(seen + ".argv");
    EXPECT_NE(argv.find("--dbname="), std::string::npos) << argv;
    EXPECT_EQ(argv.find(server.password()), std::string::npos) << argv;
    EXPECT_EQ(slurp(seen + ".mode"), "600\n");
    EXPECT_NE(slurp(seen + ".pass").find(server.password()), std::string::npos);
    EXPECT_EQ(slurp(seen + ".blocked"), "0000000000000000\n");
    EXPECT_TRUE(std::filesystem::exists(server.folder() + "/b.dump"));
}

TEST(PgStore, ServerNoticesReachTheNoticeHookOneLineEachWithoutTheirDetail) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::mutex mutex;
    std::vector<std::string> told;
    StoreSettings settings;
    settings.notice = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        told.push_back(text);
    };
    std::string error;
    auto store = take(open_pg_store(server.uri(db), settings), error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(server.exec(db,
                            "CREATE FUNCTION shout() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                            " RAISE NOTICE 'a row came' USING DETAIL = 'row text\nsecond line'; RETURN NULL; END $$;"
                            "CREATE TRIGGER shout AFTER INSERT ON feedback_message"
                            " FOR EACH STATEMENT EXECUTE FUNCTION shout()",
                            error))
        << error;
    ::testing::internal::CaptureStderr();  // the store itself prints nothing
    ASSERT_TRUE(ok(store->add(NewMessage{1, "127.0.0.1", "n", "b"}), error)) << error;
    store.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "NOTICE: a row came");
}

// The refusals before a dump starts are held to on each store (the backup
// command's test); here pg_dump itself fails after it began its file.
TEST(PgStore, AFailedDumpLeavesNeitherItsPartNorTheBackup) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::string error;
    auto store = take(open_pg_store(server.uri(db), {}), error);
    ASSERT_TRUE(store) << error;
    const std::string bin = server.folder() + "/failing";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/pg_dump") << "#!/bin/sh\nfor a; do case $a in --file=*) echo half > \"${a#--file=}\";; esac; done\n"
                                       "echo 'pg_dump: error: out of disk' >&2; exit 1\n";
    chmod((bin + "/pg_dump").c_str(), 0755);
    const std::string to = server.folder() + "/failed.dump";
    const char* path = std::getenv("PATH");
    Status made;
    {
        ScopedEnv env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
        made = store->backup(to, false);
    }
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().text.find("out of disk"), std::string::npos) << made.error().text;
    EXPECT_FALSE(std::filesystem::exists(to + ".part"));
    EXPECT_FALSE(std::filesystem::exists(to));
}

TEST(PgStore, FullSyncRefusesAServerWithoutFsync) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    std::string error;
    ASSERT_TRUE(server.exec("postgres", "ALTER SYSTEM SET fsync = off", error)) << error;
    ASSERT_TRUE(server.exec("postgres", "SELECT pg_reload_conf()", error)) << error;
    std::this_thread::sleep_for(200ms);  // the reload reaches new sessions
    auto full = take(open_pg_store(server.uri(db), {SyncMode::Full, 0, {}}), error);
    const std::string full_error = error;
    auto normal = take(open_pg_store(server.uri(db), {SyncMode::Normal, 0, {}}), error);
    server.exec("postgres", "ALTER SYSTEM RESET fsync", error);
    server.exec("postgres", "SELECT pg_reload_conf()", error);
    EXPECT_FALSE(full);
    EXPECT_NE(full_error.find("fsync"), std::string::npos) << full_error;
    EXPECT_TRUE(normal) << error;
}

}  // namespace
}  // namespace qyx::site

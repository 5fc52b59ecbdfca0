// What every feedback store keeps, run against each store through a factory;
// then what only the PostgreSQL store meets: a server that goes away and comes
// back, credentials from several places, backups by the server's own tools.

#include <gtest/gtest.h>
#if __has_include("site/sqlite_store.h")
#include <sqlite3.h>
#endif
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
#include "site/message_store.h"
#include "site/pg_backup.h"
#include "site/pg_store.h"

namespace qyx::site {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;
using testing::shared_pg_server;
using Clock = std::chrono::steady_clock;

// One test's own database, and stores opened on it: the stand-ins for site
// instances (or restarts of one site).
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    virtual std::unique_ptr<MessageStore> open(const StoreSettings& settings, std::string& error) = 0;
    // Marks the stored schema as written by a site newer than this one.
    virtual bool make_schema_newer(std::string& error) = 0;
};

// Empty, with `skip` saying why, when the store cannot run on this machine.
using BackendFactory = std::unique_ptr<StoreBackend> (*)(std::string& skip);

struct StoreKind {
    const char* name;
    BackendFactory make;
};
// Names the test case after the store (also in CTest's test names).
[[maybe_unused]] void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

class PgBackend : public StoreBackend {
public:
    explicit PgBackend(PgServer& server) : server_(server), db_(server.create_database()) {}
    std::unique_ptr<MessageStore> open(const StoreSettings& settings, std::string& error) override {
        if (db_.empty()) {
            error = server_.why();
            return nullptr;
        }
        return open_pg_store(server_.uri(db_), settings, error);
    }
    bool make_schema_newer(std::string& error) override {
        return server_.exec(db_, "UPDATE feedback_schema SET version = 99", error);
    }

private:
    PgServer& server_;
    std::string db_;
};

std::unique_ptr<StoreBackend> pg_backend(std::string& skip) {
    PgServer& server = shared_pg_server();
    if (!server.installed()) {
        skip = "PostgreSQL server binaries not found (scripts/deps.sh installs postgresql)";
        return nullptr;
    }
    if (!server.ok()) ADD_FAILURE() << server.why();
    return std::make_unique<PgBackend>(server);
}

std::vector<StoredMessage> read_all(MessageStore& store, MessageQuery query = {}) {
    std::vector<StoredMessage> rows;
    std::string error;
    EXPECT_TRUE(store.read(query, [&rows](const StoredMessage& m) { rows.push_back(m); }, error)) << error;
    return rows;
}

class StoreBehaviour : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        std::string skip;
        backend_ = GetParam().make(skip);
        if (!backend_) GTEST_SKIP() << skip;
    }
    std::unique_ptr<MessageStore> open(const StoreSettings& settings = {}) {
        std::string error;
        auto store = backend_->open(settings, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::unique_ptr<StoreBackend> backend_;
};

TEST_P(StoreBehaviour, KeepsEveryByteOfNamesAndBodiesAcrossARestart) {
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::vector<NewMessage> sent = {
        {1000, "127.0.0.1", "\xBA\xC3", "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6"},  // 好, 留言成功
        {2000, "127.0.0.2", every_byte, std::string(every_byte.rbegin(), every_byte.rend())},
        {3000, "::1", "", ""},
        {4000, "127.0.0.1", "\x80\xFF", "it's \"quoted\" \\ '); DROP TABLE feedback_message; --"},
        {5000, "127.0.0.1", "long", std::string(100000, '\xB0')},
    };
    {
        auto store = open();
        ASSERT_TRUE(store);
        for (const NewMessage& m : sent) ASSERT_EQ(store->add(m), AddResult::Stored);
    }
    auto store = open();  // the site started again
    ASSERT_TRUE(store);
    const auto rows = read_all(*store);
    ASSERT_EQ(rows.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const NewMessage& want = sent[sent.size() - 1 - i];  // newest first
        const StoredMessage& got = rows[i];
        EXPECT_EQ(got.received_ms, want.received_ms);
        EXPECT_EQ(got.peer, want.peer);
        EXPECT_EQ(got.name, want.name) << "row " << i;
        EXPECT_EQ(got.body, want.body) << "row " << i;
        if (i > 0) {
            EXPECT_NE(got.id, rows[i - 1].id);
        }
    }
}

TEST_P(StoreBehaviour, TwoInstancesPostingAtOnceLoseAndDoubleNothing) {
    constexpr int kThreadsPerStore = 8;
    constexpr int kPostsPerThread = 40;
    // Both instances start together on a fresh database: the schema is made once.
    std::unique_ptr<MessageStore> stores[2];
    {
        std::thread other([&] { stores[1] = open(); });
        stores[0] = open();
        other.join();
    }
    ASSERT_TRUE(stores[0] && stores[1]);
    std::atomic<int> not_stored{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 2; ++s) {
        for (int t = 0; t < kThreadsPerStore; ++t) {
            threads.emplace_back([&, s, t] {
                for (int i = 0; i < kPostsPerThread; ++i) {
                    const std::string body = "s" + std::to_string(s) + "t" + std::to_string(t) + "n" + std::to_string(i);
                    if (stores[s]->add({1000 + i, "127.0.0.1", "\xBA\xC3", body}) != AddResult::Stored) ++not_stored;
                }
            });
        }
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(not_stored, 0);
    std::map<std::string, int> seen;
    for (const StoredMessage& m : read_all(*stores[0])) ++seen[m.body];
    EXPECT_EQ(seen.size(), 2u * kThreadsPerStore * kPostsPerThread);
    for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body;
}

TEST_P(StoreBehaviour, ReadsNewestFirstFromSinceUpToLimit) {
    auto store = open();
    ASSERT_TRUE(store);
    for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(store->add({i * 1000, "127.0.0.1", "n", "m" + std::to_string(i)}), AddResult::Stored);
    }
    struct Case {
        MessageQuery query;
        std::vector<std::string> bodies;
    };
    const Case cases[] = {
        {{0, 0}, {"m6", "m5", "m4", "m3", "m2", "m1"}},
        {{0, 2}, {"m6", "m5"}},
        {{4000, 0}, {"m6", "m5", "m4"}},  // since is inclusive
        {{4001, 0}, {"m6", "m5"}},
        {{2000, 3}, {"m6", "m5", "m4"}},
        {{7000, 0}, {}},
        {{0, 100}, {"m6", "m5", "m4", "m3", "m2", "m1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> bodies;
        for (const StoredMessage& m : read_all(*store, c.query)) bodies.push_back(m.body);
        EXPECT_EQ(bodies, c.bodies) << "since " << c.query.since_ms << ", limit " << c.query.limit;
    }
}

TEST_P(StoreBehaviour, AnswersFullAtTheCeilingAndStoresNothingPastIt) {
    const StoreSettings capped{SyncMode::Normal, 200000};
    const std::string body(10000, 'x');
    int stored = 0;
    {
        auto store = open(capped);
        ASSERT_TRUE(store);
        AddResult r = AddResult::Stored;
        for (int i = 0; i < 40 && r == AddResult::Stored; ++i) {
            r = store->add({i, "127.0.0.1", "n", body});
            if (r == AddResult::Stored) ++stored;
        }
        ASSERT_EQ(r, AddResult::Full) << "still storing at twice the ceiling";
        EXPECT_GT(stored, 0);
        EXPECT_EQ(store->add({99, "127.0.0.1", "n", body}), AddResult::Full);
        EXPECT_EQ(read_all(*store).size(), static_cast<std::size_t>(stored));
    }
    // The next start knows what is stored; without a ceiling it stores again.
    EXPECT_EQ(open(capped)->add({100, "127.0.0.1", "n", body}), AddResult::Full);
    EXPECT_EQ(open()->add({101, "127.0.0.1", "n", body}), AddResult::Stored);
}

TEST_P(StoreBehaviour, RefusesASchemaFromANewerSite) {
    ASSERT_TRUE(open());
    std::string error;
    ASSERT_TRUE(backend_->make_schema_newer(error)) << error;
    EXPECT_FALSE(backend_->open({}, error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_NE(error.find("99"), std::string::npos) << error;
}

#if __has_include("site/sqlite_store.h")
// The SQLite store through the same table; its schema version is the file's
// user_version.
class SqliteBackend : public StoreBackend {
public:
    SqliteBackend() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qyx-store-XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~SqliteBackend() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::unique_ptr<MessageStore> open(const StoreSettings& settings, std::string& error) override {
        return open_store(dir_ + "/feedback.db", settings, error);
    }
    bool make_schema_newer(std::string& error) override {
        sqlite3* db = nullptr;
        const bool ok = sqlite3_open((dir_ + "/feedback.db").c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return ok;
    }

private:
    std::string dir_;
};

[[maybe_unused]] std::unique_ptr<StoreBackend> sqlite_backend(std::string&) {
    return std::make_unique<SqliteBackend>();
}
#endif

INSTANTIATE_TEST_SUITE_P(Pg, StoreBehaviour, ::testing::Values(StoreKind{"pg", &pg_backend}));

// ---- PostgreSQL only ----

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
    auto store = open_pg_store(uri_with_password(server, db), {}, error);
    ASSERT_TRUE(store) << error;

    struct Outcome {
        std::string body;
        AddResult result;
        Clock::time_point began, ended;
    };
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::atomic<bool> finish{false};
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !finish; ++i) {
                const std::string body = "t" + std::to_string(t) + "n" + std::to_string(i);
                const auto began = Clock::now();
                const AddResult r = store->add({i, "127.0.0.1", "n", body});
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
        auto reader = open_pg_store(server.uri(db), {}, error);
        ASSERT_TRUE(reader) << error;
        for (const StoredMessage& m : read_all(*reader)) ++in_db[m.body];
    }
    int during = 0, after = 0, maybe_stored = 0;
    for (const Outcome& o : outcomes) {
        const int copies = in_db.count(o.body) ? in_db[o.body] : 0;
        EXPECT_LE(copies, 1) << o.body << " stored twice";
        if (o.result == AddResult::Stored) {
            EXPECT_EQ(copies, 1) << o.body << " acknowledged, then lost";
        }
        // A post that lost its connection after the COMMIT went out may have
        // been stored and still be answered Failed: never the other way round.
        if (o.result == AddResult::Failed && copies == 1) ++maybe_stored;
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
    std::printf("%zu posts: %d during the outage, %d a second after it, %d Failed yet stored\n", outcomes.size(),
                during, after, maybe_stored);
    EXPECT_GT(after, 0);
    EXPECT_LE(maybe_stored, 6);  // at most one batch in flight per thread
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

TEST(PgStore, AFailedCommitFailsEveryPostInItsBatchAndStoresNoneOfThem) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::string error;
    auto store = open_pg_store(server.uri(db), {}, error);
    ASSERT_TRUE(store) << error;
    // The database refuses one body; whatever shares its transaction goes too.
    ASSERT_TRUE(server.exec(db, "ALTER TABLE feedback_message ADD CHECK (body <> 'poison'::bytea)", error)) << error;
    constexpr int kThreads = 16;
    std::vector<AddResult> results(kThreads * 10);
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, round, t] {
                const std::string body = t == 0 ? "poison" : "r" + std::to_string(round) + "t" + std::to_string(t);
                results[round * kThreads + t] = store->add({round, "\xFF not UTF-8", "n", body});
            });
        }
        for (std::thread& t : threads) t.join();
    }
    std::map<std::string, int> in_db;
    for (const StoredMessage& m : read_all(*store)) ++in_db[m.body];
    int failed_beside_poison = 0;
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(results[round * kThreads], AddResult::Failed);
        for (int t = 1; t < kThreads; ++t) {
            const std::string body = "r" + std::to_string(round) + "t" + std::to_string(t);
            const AddResult r = results[round * kThreads + t];
            EXPECT_EQ(in_db[body], r == AddResult::Stored ? 1 : 0) << body;
            if (r == AddResult::Failed) ++failed_beside_poison;
        }
    }
    EXPECT_EQ(in_db.count("poison"), 0u);
    std::printf("%d good posts failed with the poison in their batch\n", failed_beside_poison);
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
        EXPECT_FALSE(open_pg_store(uri, {}, error)) << uri;
        EXPECT_FALSE(error.empty()) << uri;
        EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;
        error.clear();
        EXPECT_FALSE(pg::dump_tables(pg::Endpoint(uri), {"feedback_message"}, server.folder() + "/x.dump", error));
        EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;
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
        auto store = open_pg_store(c.uri, {}, error);
        EXPECT_EQ(store != nullptr, c.opens) << c.what << ": " << error;
        if (store) {
            EXPECT_EQ(store->add({1, "127.0.0.1", "n", c.what}), AddResult::Stored) << c.what;
        }
    }
}

TEST(PgStore, BackupIsAConsistentCopyTakenWhilePostsGoOn) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    const std::string restored = server.create_database();
    ASSERT_FALSE(db.empty() || restored.empty()) << server.why();
    std::string error;
    // Over TCP with the password in the URI: pg_dump gets it from a private file.
    auto store = open_pg_store(uri_with_password(server, db), {}, error);
    ASSERT_TRUE(store) << error;
    std::atomic<bool> finish{false};
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !finish; ++i) {
                if (store->add({i, "127.0.0.1", "\xBA\xC3", "t" + std::to_string(t) + "n" + std::to_string(i)}) ==
                    AddResult::Stored)
                    ++stored;
            }
        });
    }
    while (stored < 200) std::this_thread::sleep_for(5ms);
    const int stored_before = stored;
    const std::string dump = server.folder() + "/feedback.dump";
    const bool backed_up = store->backup(dump, error);
    finish = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(backed_up) << error;
    EXPECT_FALSE(std::filesystem::exists(dump + ".part"));

    const std::string restore = "pg_restore --no-owner -d '" + server.uri(restored) + "' '" + dump + "' 2>&1";
    ASSERT_EQ(std::system(restore.c_str()), 0) << restore;
    auto copy = open_pg_store(server.uri(restored), {}, error);
    ASSERT_TRUE(copy) << error;
    const auto copied = read_all(*copy);
    EXPECT_GE(copied.size(), static_cast<std::size_t>(stored_before));
    std::map<std::string, int> original;
    for (const StoredMessage& m : read_all(*store)) ++original[m.body];
    for (const StoredMessage& m : copied) {
        EXPECT_EQ(original[m.body], 1) << m.body;
        EXPECT_EQ(m.name, "\xBA\xC3");
    }
    // The copy's stored size came along with its rows.
    EXPECT_EQ(copy->add({1, "127.0.0.1", "n", "after restore"}), AddResult::Stored);
}

TEST(PgStore, BackupRunsPgDumpWithoutThePasswordOnItsCommandLine) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::string error;
    auto store = open_pg_store(uri_with_password(server, db), {}, error);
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
        const bool backed_up = store->backup(server.folder() + "/b.dump", error);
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

TEST(PgStore, FullSyncRefusesAServerWithoutFsync) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    std::string error;
    ASSERT_TRUE(server.exec("postgres", "ALTER SYSTEM SET fsync = off", error)) << error;
    ASSERT_TRUE(server.exec("postgres", "SELECT pg_reload_conf()", error)) << error;
    std::this_thread::sleep_for(200ms);  // the reload reaches new sessions
    auto full = open_pg_store(server.uri(db), {SyncMode::Full, 0}, error);
    const std::string full_error = error;
    auto normal = open_pg_store(server.uri(db), {SyncMode::Normal, 0}, error);
    server.exec("postgres", "ALTER SYSTEM RESET fsync", error);
    server.exec("postgres", "SELECT pg_reload_conf()", error);
    EXPECT_FALSE(full);
    EXPECT_NE(full_error.find("fsync"), std::string::npos) << full_error;
    EXPECT_TRUE(normal) << error;
}

}  // namespace
}  // namespace qyx::site

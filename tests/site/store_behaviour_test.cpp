// What every feedback store keeps, one table of behaviours run against each
// store through a factory: the SQLite store in a scratch folder, and the
// PostgreSQL store on a throwaway server where the site is built with it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <thread>

#include "site/store/message_store.h"

#ifdef QYX_SITE_PG
#include <libpq-fe.h>

#include "pg_fixture.h"
#include "site/store/pg/store.h"
#endif

namespace qyx::site {
namespace {

// One test's own database, and stores opened on it: the stand-ins for site
// instances (or restarts of one site).
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    virtual std::unique_ptr<MessageStore> open(const StoreSettings& settings, std::string& error,
                                               OpenMode mode = OpenMode::Serve) = 0;
    // Marks the stored schema as written by a site newer than this one.
    virtual bool make_schema_newer(std::string& error) = 0;
    // Moves on to a new, empty database.
    virtual void fresh() = 0;
    // Runs `sql` on the database; false with `error`.
    virtual bool run(const std::string& sql, std::string& error) = 0;
    // What a store must leave as it was: the file's bytes, or the database's
    // tables, columns and rows of ours.
    virtual std::string snapshot() = 0;
    // SQL that leaves a database holding something that is not this site's.
    virtual std::vector<std::string> foreign_schemas() const = 0;
};

// Empty, with `skip` saying why, when the store cannot run on this machine.
using BackendFactory = std::unique_ptr<StoreBackend> (*)(std::string& skip);

struct StoreKind {
    const char* name;
    BackendFactory make;
};
// Names the test case after the store (also in CTest's test names).
[[maybe_unused]] void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

#ifdef QYX_SITE_PG
using testing::PgServer;
using testing::shared_pg_server;
using testing::AddResult;
using testing::ok;
using testing::outcome;
using testing::take;

class PgBackend : public StoreBackend {
public:
    explicit PgBackend(PgServer& server) : server_(server), db_(server.create_database()) {}
    std::unique_ptr<MessageStore> open(const StoreSettings& settings, std::string& error, OpenMode mode) override {
        if (db_.empty()) {
            error = server_.why();
            return nullptr;
        }
        return take(open_pg_store(server_.uri(db_), settings, mode), error);
    }
    bool make_schema_newer(std::string& error) override {
        return server_.exec(db_, "UPDATE feedback_schema SET version = 99", error);
    }
    void fresh() override { db_ = server_.create_database(); }
    bool run(const std::string& sql, std::string& error) override { return server_.exec(db_, sql, error); }
    std::string snapshot() override {
        std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(server_.uri(db_).c_str()), PQfinish);
        std::unique_ptr<PGresult, void (*)(PGresult*)> r(
            PQexec(c.get(),
                   "SELECT coalesce(string_agg(table_name || '.' || column_name || ' ' || data_type, ', '"
                   " ORDER BY table_name, ordinal_position), '') FROM information_schema.columns"
                   " WHERE table_schema = 'public'"),
            PQclear);
        std::string out = PQntuples(r.get()) == 1 ? PQgetvalue(r.get(), 0, 0) : PQerrorMessage(c.get());
        r.reset(PQexec(c.get(), "SELECT (SELECT string_agg(version::text, ',') FROM feedback_schema)"));
        if (PQntuples(r.get()) == 1) out += std::string("; versions ") + PQgetvalue(r.get(), 0, 0);
        return out;
    }
    std::vector<std::string> foreign_schemas() const override {
        return {
            // A table of ours in name only, and no feedback_schema.
            "CREATE TABLE feedback_message (id serial, what text)",
            // Our schema table, and the rest missing.
            "CREATE TABLE feedback_schema (version integer NOT NULL); INSERT INTO feedback_schema VALUES (1)",
        };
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
#endif

std::vector<StoredMessage> read_all(MessageStore& store, MessageQuery query = {}) {
    std::vector<StoredMessage> rows;
    std::string error;
    EXPECT_TRUE(ok(store.read(query, [&rows](const StoredMessage& m) { rows.push_back(m); }), error)) << error;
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
        for (const NewMessage& m : sent) ASSERT_EQ(outcome(store->add(m)), AddResult::Stored);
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
                    if (outcome(stores[s]->add({1000 + i, "127.0.0.1", "\xBA\xC3", body})) != AddResult::Stored) ++not_stored;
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
        ASSERT_EQ(outcome(store->add({i * 1000, "127.0.0.1", "n", "m" + std::to_string(i)})), AddResult::Stored);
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
    const StoreSettings capped{SyncMode::Normal, 200000, {}};
    const std::string body(10000, 'x');
    int stored = 0;
    {
        auto store = open(capped);
        ASSERT_TRUE(store);
        AddResult r = AddResult::Stored;
        for (int i = 0; i < 40 && r == AddResult::Stored; ++i) {
            r = outcome(store->add({i, "127.0.0.1", "n", body}));
            if (r == AddResult::Stored) ++stored;
        }
        ASSERT_EQ(r, AddResult::Full) << "still storing at twice the ceiling";
        EXPECT_GT(stored, 0);
        EXPECT_EQ(outcome(store->add({99, "127.0.0.1", "n", body})), AddResult::Full);
        EXPECT_EQ(read_all(*store).size(), static_cast<std::size_t>(stored));
    }
    // The next start knows what is stored; without a ceiling it stores again.
    EXPECT_EQ(outcome(open(capped)->add({100, "127.0.0.1", "n", body})), AddResult::Full);
    EXPECT_EQ(outcome(open()->add({101, "127.0.0.1", "n", body})), AddResult::Stored);
}

TEST_P(StoreBehaviour, RefusesADatabaseHoldingSomethingElseAndLeavesItAsItWas) {
    for (const std::string& sql : backend_->foreign_schemas()) {
        backend_->fresh();
        std::string error;
        ASSERT_TRUE(backend_->run(sql, error)) << sql << ": " << error;
        const std::string before = backend_->snapshot();
        for (OpenMode mode : {OpenMode::Serve, OpenMode::Read}) {
            error.clear();
            EXPECT_FALSE(backend_->open({}, error, mode)) << sql;
            EXPECT_NE(error.find("left as"), std::string::npos) << sql << ": " << error;
            EXPECT_TRUE(backend_->snapshot() == before) << sql;
        }
    }
}

TEST_P(StoreBehaviour, ReadingCreatesNothingWritesNothingAndTakesNoPosts) {
    std::string error;
    const std::string empty = backend_->snapshot();
    EXPECT_FALSE(backend_->open({}, error, OpenMode::Read)) << "nothing to read yet";
    EXPECT_TRUE(backend_->snapshot() == empty);
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(outcome(store->add({1000, "127.0.0.1", "n", "kept"})), AddResult::Stored);
    }
    const std::string served = backend_->snapshot();
    auto reader = backend_->open({}, error, OpenMode::Read);
    ASSERT_TRUE(reader) << error;
    const auto rows = read_all(*reader);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
    EXPECT_NE(outcome(reader->add({2000, "127.0.0.1", "n", "refused"})), AddResult::Stored);
    reader.reset();
    EXPECT_TRUE(backend_->snapshot() == served);
}

TEST_P(StoreBehaviour, RefusesASchemaFromANewerSite) {
    ASSERT_TRUE(open());
    std::string error;
    ASSERT_TRUE(backend_->make_schema_newer(error)) << error;
    EXPECT_FALSE(backend_->open({}, error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_NE(error.find("99"), std::string::npos) << error;
}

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
    bool ok() const { return !dir_.empty(); }
    std::unique_ptr<MessageStore> open(const StoreSettings& settings, std::string& error, OpenMode mode) override {
        return take(open_store(path(), settings, mode), error);
    }
    bool make_schema_newer(std::string& error) override { return run("PRAGMA user_version = 99", error); }
    void fresh() override { ++generation_; }
    bool run(const std::string& sql, std::string& error) override {
        sqlite3* db = nullptr;
        const bool ok = sqlite3_open(path().c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return ok;
    }
    std::string snapshot() override {
        std::ifstream in(path(), std::ios::binary);
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(no file)";
    }
    std::vector<std::string> foreign_schemas() const override {
        return {
            "CREATE TABLE other (a)",                           // another program's, user_version 0
            "PRAGMA user_version = 1; CREATE TABLE other (a)",  // a version, but not our table
        };
    }

private:
    std::string path() const { return dir_ + "/feedback" + std::to_string(generation_) + ".db"; }

    std::string dir_;
    int generation_ = 0;
};

std::unique_ptr<StoreBackend> sqlite_backend(std::string& skip) {
    auto backend = std::make_unique<SqliteBackend>();
    if (!backend->ok()) {
        ADD_FAILURE() << "cannot make a scratch folder";
        skip = "no scratch folder";
        return nullptr;
    }
    return backend;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreBehaviour, ::testing::Values(StoreKind{"sqlite", &sqlite_backend}));
#ifdef QYX_SITE_PG
INSTANTIATE_TEST_SUITE_P(Pg, StoreBehaviour, ::testing::Values(StoreKind{"pg", &pg_backend}));
#endif

}  // namespace
}  // namespace qyx::site

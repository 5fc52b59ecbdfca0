/*
 * Gives each store kind a throwaway database of its own, plus the hooks that shared tests use to
 * damage, inspect and restore it. SqliteBackend works on numbered files in its scratch folder
 * through direct sqlite3 calls. PgBackend works on databases it creates on the shared PostgreSQL
 * server, using its exec and URIs plus pg_restore. store_kinds lists the factories, and a factory
 * that returns null makes OnEachStore skip the test.
 */
#include "store_backends.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "site/store/sqlite/statement.h"

#ifdef QYX_SITE_PG
#include <libpq-fe.h>

#include "pg_fixture.h"
#endif

namespace qyx::site::testing {
namespace {

// The SQLite store's schema version is the file's user_version; a backup is
// a database file of its own.
class SqliteBackend : public StoreBackend {
public:
    // fresh() bumps generation_, so each new database is a new file: feedback0.db, then
    // feedback1.db.
    std::string db() const override { return file("feedback" + std::to_string(generation_) + ".db"); }
    std::string shown_as() const override { return db(); }
    std::string secret() const override { return {}; }
    // The length argument keeps the trailing NUL, so all 16 header bytes are compared.
    std::string backup_magic() const override { return std::string("SQLite format 3\0", 16); }

    bool make_schema_newer(std::string& error) override { return exec(db(), "PRAGMA user_version = 99", error); }
    // The body is written as a hex blob literal, so "ab" becomes X'6162' and no quoting is needed.
    bool refuse_body(const std::string& body, std::string& error) override {
        std::string hex;
        for (unsigned char c : body) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", c);
            hex += two;
        }
        return exec(db(),
                    "CREATE TRIGGER refuse_body BEFORE INSERT ON message WHEN NEW.body = X'" + hex +
                        "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                    error);
    }
    // Opening read-only keeps the check from changing the backup. The integrity check's first row
    // must read "ok"; a prepare or step failure leaves "no answer".
    std::string restore(const std::string& backup, std::string& error) override {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(backup.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        Database held(raw);
        if (rc != SQLITE_OK) {
            error = backup + ": " + sqlite3_errstr(rc);
            return {};
        }
        std::string verdict = "no answer";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (verdict != "ok") {
            error = backup + ": integrity check says " + verdict;
            return {};
        }
        return backup;  // the copy is a database as it stands
    }
    void fresh() override { ++generation_; }
    bool run(const std::string& sql, std::string& error) override { return exec(db(), sql, error); }
    std::string snapshot() override {
        std::ifstream in(db(), std::ios::binary);
        // "(no file)" lets a before-and-after comparison notice that a file was created.
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(no file)";
    }
    std::vector<std::string> foreign_schemas() const override {
        return {
            "CREATE TABLE other (a)",                           // another program's, user_version 0
            "PRAGMA user_version = 1; CREATE TABLE other (a)",  // a version, but not our table
        };
    }

private:
    int generation_ = 0;

    // sqlite3_errmsg is read before the handle is closed, because the message belongs to it.
    static bool exec(const std::string& path, const std::string& sql, std::string& error) {
        sqlite3* raw = nullptr;
        const bool ok = sqlite3_open(path.c_str(), &raw) == SQLITE_OK &&
                        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) error = sqlite3_errmsg(raw);
        sqlite3_close(raw);
        return ok;
    }
};

// SQLite needs no server, so this factory never sets a skip reason.
std::unique_ptr<StoreBackend> sqlite_backend(std::string&) { return std::make_unique<SqliteBackend>(); }

#ifdef QYX_SITE_PG
// A database of the test's own on the shared server; a backup is pg_dump's
// custom format, brought back by pg_restore into a fresh database.
class PgBackend : public StoreBackend {
public:
    PgBackend(PgServer& server, std::string db) : server_(server), name_(std::move(db)) {}

    std::string db() const override {
        return "postgresql://postgres:" + server_.password() + "@127.0.0.1:" + std::to_string(server_.port()) + "/" +
               name_;
    }
    // Only the prefix before the password, so the check can find the URI without the secret in it.
    std::string shown_as() const override { return "postgresql://postgres:"; }
    std::string secret() const override { return server_.password(); }
    std::string backup_magic() const override { return "PGDMP"; }

    bool make_schema_newer(std::string& error) override {
        return server_.exec(name_, "UPDATE feedback_schema SET version = 99", error);
    }
    // Single quotes are doubled for the SQL literal, so O'k becomes 'O''k'. The check then rejects
    // that body as bytea.
    bool refuse_body(const std::string& body, std::string& error) override {
        std::string literal;
        for (char c : body) literal += c == '\'' ? std::string("''") : std::string(1, c);
        return server_.exec(name_, "ALTER TABLE feedback_message ADD CHECK (body <> '" + literal + "'::bytea)", error);
    }
    // The dump is restored into a database created just for it, and pg_restore's output goes to
    // restore.log so a failure can quote it.
    std::string restore(const std::string& backup, std::string& error) override {
        const std::string copy = server_.create_database();
        if (copy.empty()) {
            error = server_.why();
            return {};
        }
        const std::string command =
            "pg_restore --no-owner -d '" + server_.uri(copy) + "' '" + backup + "' >'" + file("restore.log") + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            error = command + ": " + read_file(file("restore.log"));
            return {};
        }
        return server_.uri(copy);
    }
    // Moves to a newly created database on the same server.
    void fresh() override { name_ = server_.create_database(); }
    bool run(const std::string& sql, std::string& error) override { return server_.exec(name_, sql, error); }
    // The first query lists the public columns, and coalesce turns no tables into ''. The version
    // query adds to the result only when it returns a row, which it does not when feedback_schema
    // is absent.
    std::string snapshot() override {
        std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(server_.uri(name_).c_str()), PQfinish);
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
    std::string name_;
};

// A server that is missing means a skip. One that is installed but cannot give a database is also
// recorded as a test failure through ADD_FAILURE.
std::unique_ptr<StoreBackend> pg_backend(std::string& skip) {
    PgServer& server = shared_pg_server();
    if (!server.installed()) {
        skip = "PostgreSQL server binaries not found (scripts/deps.sh installs postgresql)";
        return nullptr;
    }
    const std::string db = server.ok() ? server.create_database() : std::string();
    if (db.empty()) {
        ADD_FAILURE() << server.why();
        skip = "no PostgreSQL database";
        return nullptr;
    }
    return std::make_unique<PgBackend>(server, db);
}
#endif

}  // namespace

// The pg entry exists only in builds with QYX_SITE_PG.
std::vector<StoreKind> store_kinds() {
    return {
        {"sqlite", &sqlite_backend},
#ifdef QYX_SITE_PG
        {"pg", &pg_backend},
#endif
    };
}

}  // namespace qyx::site::testing

#include "site/store/sqlite/database.h"

#include <cctype>
#include <filesystem>
#include <thread>

namespace qyx::site {

namespace {

Result<std::string> single_text(sqlite3* db, const char* sql) {
    auto st = Statement::prepare(db, sql);
    if (!st) return st.error();
    const int rc = st->step();
    if (rc == SQLITE_ROW) return st->column_bytes(0);
    if (rc == SQLITE_DONE) return std::string();
    return db_error(db);
}

// Version 0 is a fresh file. Each step moves the schema up by one version,
// inside the caller's transaction.
Status migrate(sqlite3* db, int from) {
    if (from < 1) {
        auto created = exec(db,
                            "CREATE TABLE message ("
                            " id INTEGER PRIMARY KEY,"
                            " received_at INTEGER NOT NULL,"  // Unix time in milliseconds
                            " peer TEXT NOT NULL,"
                            " name BLOB NOT NULL,"            // GBK bytes as sent
                            " body BLOB NOT NULL"             // GBK bytes as sent
                            ")");
        if (!created) return created;
    }
    if (from < 2) {
        // Summed once here; from now on every write moves it in its own transaction.
        auto usage = exec(db,
                          "CREATE TABLE usage (id INTEGER PRIMARY KEY CHECK (id = 0), bytes INTEGER NOT NULL);"
                          "INSERT INTO usage SELECT 0, coalesce(sum(length(name) + length(body)), 0) FROM message");
        if (!usage) return usage;
    }
    return exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

// The schema brought to this site's version in one write transaction.
Status settle_schema(sqlite3* db) {
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto version = our_version(db);  // again, under the write lock
    if (!version) {
        rollback(db);
        return version.error();
    }
    if (*version < kSchemaVersion) {
        if (auto migrated = migrate(db, *version); !migrated) {
            rollback(db);
            return migrated;
        }
    }
    return exec(db, "COMMIT");
}

// "file:" values are SQLite URIs; anything else is a file name.
constexpr int kOpenFlags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;

Result<Database> open_handle(const std::string& name, int flags, std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | kOpenFlags, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) return Error{ErrorKind::Unavailable, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    return db;
}

// `path` as a "file:" URI that SQLite reads back as the same name.
std::string file_uri(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

}  // namespace

namespace {

Result<Database> open_database_once(const std::string& path, bool create, SyncMode sync,
                                    std::chrono::milliseconds busy_timeout) {
    auto db = open_handle(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), busy_timeout);
    if (!db) return db.error();
    sqlite3* raw = db->get();
    // Before the first write (the WAL switch): a file that is not ours stays
    // byte for byte as it was.
    const auto version = our_version(raw);
    if (!version) return version.error();

    auto mode = single_text(raw, "PRAGMA journal_mode = WAL");
    if (!mode) return mode.error();
    if (*mode != "wal")
        return Error{ErrorKind::Failed, "cannot switch the database to WAL mode (journal mode is " + *mode + ")"};
    if (auto set = exec(raw, sync == SyncMode::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        !set)
        return set.error();
    // A current schema needs no write lock; an older one is looked at again under it.
    if (*version < kSchemaVersion) {
        if (auto schema = settle_schema(raw); !schema) return schema.error();
    }
    return db;
}

}  // namespace

// The file's schema version, after making sure that what it holds is ours:
// version 0 with tables is another program's database, and a version without
// our tables (message; from 2 on usage too) is not one of ours either.
Result<int> our_version(sqlite3* db) {
    auto st = Statement::prepare(db,
                                 "SELECT (SELECT user_version FROM pragma_user_version), count(*),"
                                 " coalesce(sum(type = 'table' AND name = 'message'), 0),"
                                 " coalesce(sum(type = 'table' AND name = 'usage'), 0) FROM sqlite_master");
    if (!st) return st.error();
    if (st->step() != SQLITE_ROW) return db_error(db);
    const auto version = static_cast<int>(st->column_int(0));
    const std::int64_t things = st->column_int(1);  // tables, views, indexes, triggers
    const bool has_message = st->column_int(2) > 0;
    const bool has_usage = st->column_int(3) > 0;
    if (version == 0 && things > 0)
        return Error{ErrorKind::Invalid,
                     "the database holds tables of something else and no feedback schema; it is left as it is"};
    if (version > 0 && version <= kSchemaVersion && !has_message)
        return Error{ErrorKind::Invalid, "the database has schema version " + std::to_string(version) +
                                             " but no message table: not a feedback database; it is left as it is"};
    if (version >= 2 && version <= kSchemaVersion && !has_usage)
        return Error{ErrorKind::Invalid, "the database has schema version " + std::to_string(version) +
                                             " but no usage table: not a feedback database; it is left as it is"};
    if (version > kSchemaVersion)
        return Error{ErrorKind::Invalid, "the database has schema version " + std::to_string(version) +
                                             ", newer than this site knows (" + std::to_string(kSchemaVersion) +
                                             ")"};
    return version;
}

Result<Database> open_database(const std::string& path, bool create, SyncMode sync,
                               std::chrono::milliseconds busy_timeout) {
    // Two sites starting together on a new file: the WAL switch and the
    // schema may find the other's lock where SQLite does not wait for it
    // (a lock upgrade), so the whole open is tried again within the timeout.
    const auto give_up = std::chrono::steady_clock::now() + busy_timeout;
    for (;;) {
        auto db = open_database_once(path, create, sync, busy_timeout);
        if (db || db.error().text.find(sqlite3_errstr(SQLITE_BUSY)) == std::string::npos ||
            std::chrono::steady_clock::now() >= give_up)
            return db;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A reader of a WAL database needs its -shm index, which it makes when there
// is none; in a folder it may not write, that fails. With no -wal file either,
// the database file is whole as it stands and no writer works on it (a writer
// would have made the -wal), so it is read as immutable: without locks or the
// index. Where a -wal is there, its content counts, and the error stands.
Result<Database> open_read_only(const std::string& path, std::chrono::milliseconds busy_timeout) {
    auto db = open_handle(path, SQLITE_OPEN_READONLY, busy_timeout);
    if (!db) return db.error();
    auto probe = single_text(db->get(), "SELECT count(*) FROM sqlite_master");
    if (probe) return db;
    const int code = sqlite3_extended_errcode(db->get()) & 0xff;
    const char* name = sqlite3_db_filename(db->get(), "main");
    std::error_code ec;
    if ((code != SQLITE_READONLY && code != SQLITE_CANTOPEN) || !name || !*name ||
        std::filesystem::exists(std::string(name) + "-wal", ec))
        return Error{ErrorKind::Unavailable, probe.error().text};
    auto immutable = open_handle(file_uri(name) + "?immutable=1", SQLITE_OPEN_READONLY, busy_timeout);
    if (!immutable) return immutable.error();
    if (auto again = single_text(immutable->get(), "SELECT count(*) FROM sqlite_master"); !again)
        return Error{ErrorKind::Unavailable, again.error().text};
    return immutable;
}

}  // namespace qyx::site

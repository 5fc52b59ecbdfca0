#include "site/store/sqlite/sqlite_store.h"

#include <filesystem>

namespace qyx::site {

namespace {

// A batch larger than this waits for the next transaction; it bounds how long
// the first post of a batch waits for the last.
constexpr std::size_t kMaxBatch = 512;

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
    return exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

void rollback(sqlite3* db) { (void)exec(db, "ROLLBACK"); }

// The schema brought to this site's version in one write transaction.
Status settle_schema(sqlite3* db) {
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto version_text = single_text(db, "PRAGMA user_version");
    if (!version_text) {
        rollback(db);
        return version_text.error();
    }
    const int version = std::stoi(*version_text);
    if (version > kSchemaVersion) {
        rollback(db);
        return Error{ErrorKind::Invalid, "the database has schema version " + std::to_string(version) +
                                             ", newer than this site knows (" + std::to_string(kSchemaVersion) +
                                             ")"};
    }
    if (version < kSchemaVersion) {
        if (auto migrated = migrate(db, version); !migrated) {
            rollback(db);
            return migrated;
        }
    }
    return exec(db, "COMMIT");
}

}  // namespace

Result<Database> open_database(const std::string& path, bool create, SyncMode sync,
                               std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) return Error{ErrorKind::Unavailable, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));

    auto mode = single_text(raw, "PRAGMA journal_mode = WAL");
    if (!mode) return mode.error();
    if (*mode != "wal")
        return Error{ErrorKind::Failed, "cannot switch the database to WAL mode (journal mode is " + *mode + ")"};
    if (auto set = exec(raw, sync == SyncMode::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        !set)
        return set.error();
    if (auto schema = settle_schema(raw); !schema) return schema.error();
    return db;
}

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, const StoreSettings& settings,
                                                       std::chrono::milliseconds busy_timeout) {
    auto db = open_database(path, true, settings.sync, busy_timeout);
    if (!db) return db.error();
    auto insert = Statement::prepare(
        db->get(), "INSERT INTO message (received_at, peer, name, body) VALUES (?1, ?2, ?3, ?4)", true);
    if (!insert) return insert.error();
    auto total = Statement::prepare(db->get(), "SELECT coalesce(sum(length(name) + length(body)), 0) FROM message");
    if (!total) return total.error();
    if (total->step() != SQLITE_ROW) return db_error(db->get());
    const std::int64_t stored = total->column_int(0);
    return std::unique_ptr<SqliteStore>(
        new SqliteStore(path, std::move(*db), std::move(*insert), settings, stored, busy_timeout));
}

SqliteStore::SqliteStore(std::string path, Database db, Statement insert, const StoreSettings& settings,
                         std::int64_t stored_bytes, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)),
      settings_(settings),
      busy_timeout_(busy_timeout),
      db_(std::move(db)),
      insert_(std::move(insert)),
      stored_bytes_(stored_bytes),
      committer_(kMaxBatch) {
    committer_.start(1, [this](const std::vector<Ticket*>& batch, int) { commit(batch); });
}

void SqliteStore::commit(const std::vector<Ticket*>& batch) {
    auto fail_all = [&](Error error) {
        error.kind = ErrorKind::Unavailable;
        for (Ticket* t : batch) t->result = error;
    };
    if (auto begun = exec(db_.get(), "BEGIN IMMEDIATE"); !begun) {
        fail_all(Error{ErrorKind::Unavailable, "cannot begin a transaction: " + begun.error().text});
        return;
    }
    std::int64_t bytes = stored_bytes_;
    std::vector<Ticket*> inserted;
    inserted.reserve(batch.size());
    for (Ticket* t : batch) {
        const NewMessage& m = t->message;
        if (settings_.max_stored_bytes > 0 && bytes + message_bytes(m) > settings_.max_stored_bytes) {
            t->result = Error{ErrorKind::Full, "the storage ceiling is reached"};
            continue;
        }
        insert_.bind(1, m.received_ms);
        insert_.bind_text(2, m.peer);
        insert_.bind_blob(3, m.name);
        insert_.bind_blob(4, m.body);
        const int rc = insert_.step();
        insert_.reset();
        if (rc != SQLITE_DONE) {
            const Error why{ErrorKind::Unavailable, std::string("insert failed: ") + sqlite3_errmsg(db_.get())};
            rollback(db_.get());
            fail_all(why);
            return;
        }
        bytes += message_bytes(m);
        inserted.push_back(t);
    }
    if (auto committed = exec(db_.get(), "COMMIT"); !committed) {
        rollback(db_.get());
        fail_all(Error{ErrorKind::Unavailable, "commit failed: " + committed.error().text});
        return;
    }
    stored_bytes_ = bytes;
    for (Ticket* t : inserted) t->result = {};
}

Result<Database> SqliteStore::open_reader() const {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) return Error{ErrorKind::Unavailable, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout_.count()));
    return db;
}

Status SqliteStore::read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row) {
    auto db = open_reader();
    if (!db) return db.error();
    auto st = Statement::prepare(db->get(),
                                 "SELECT id, received_at, peer, name, body FROM message"
                                 " WHERE received_at >= ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return st.error();
    st->bind(1, query.since_ms);
    st->bind(2, query.limit > 0 ? query.limit : -1);
    int rc;
    StoredMessage m;
    while ((rc = st->step()) == SQLITE_ROW) {
        m.id = st->column_int(0);
        m.received_ms = st->column_int(1);
        m.peer = st->column_bytes(2);
        m.name = st->column_bytes(3);
        m.body = st->column_bytes(4);
        row(m);
    }
    if (rc != SQLITE_DONE) return db_error(db->get());
    return {};
}

Status SqliteStore::backup(const std::string& to) {
    std::error_code ec;
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(to, path_, ec))
        return Error{ErrorKind::Invalid, "the backup would overwrite the database itself"};
    auto src = open_reader();
    if (!src) return src.error();
    const std::string partial = to + ".partial";
    std::filesystem::remove(partial, ec);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(partial.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database dest(raw);
    if (rc != SQLITE_OK)
        return Error{ErrorKind::Io, partial + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
    int step = SQLITE_OK;
    int finish = SQLITE_OK;
    {
        // One step over all pages: the copy comes from one read snapshot,
        // which in WAL mode never waits for the writer nor holds it up.
        Backup b(sqlite3_backup_init(dest.get(), "main", src->get(), "main"));
        if (!b) return db_error(dest.get(), ErrorKind::Io);
        for (int tries = 0; tries < 50; ++tries) {
            step = sqlite3_backup_step(b.get(), -1);
            if (step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
            sqlite3_sleep(100);
        }
        finish = sqlite3_backup_finish(b.release());
    }
    dest.reset();
    if (step != SQLITE_DONE || finish != SQLITE_OK) {
        std::filesystem::remove(partial, ec);
        return Error{ErrorKind::Failed,
                     std::string("backup failed: ") + sqlite3_errstr(step != SQLITE_DONE ? step : finish)};
    }
    std::filesystem::rename(partial, to, ec);
    if (ec) return Error{ErrorKind::Io, "cannot move the backup into place: " + ec.message()};
    return {};
}

}  // namespace qyx::site

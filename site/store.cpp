/*
 * Keeps feedback in one SQLite file through FeedbackStore, which runs its own queue, mutex and two
 * condition variables. add() puts a Ticket from its own stack into queue_, wakes the writer
 * through work_ and sleeps on done_ until its ticket is marked done. The single writer thread
 * takes up to kMaxBatch tickets at a time, inserts them in one transaction, gives every ticket of
 * the batch the same result and wakes all waiters. The destructor sets stopping_, and the writer
 * still commits everything queued before it exits.
 */
#include "site/store.h"

#include <cstdio>

namespace qyx::site {

namespace {

// A batch larger than this waits for the next transaction; it bounds how long
// the first post of a batch waits for the last.
constexpr std::size_t kMaxBatch = 512;

// Runs SQL that returns no rows. SQLite's own message is used if there is one, else the
// connection's last error, and the message buffer is freed either way.
bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

// A NULL value and a statement with no row both come back as an empty string; only a failed
// prepare or step gives nullopt.
std::optional<std::string> single_text(sqlite3* db, const char* sql, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return std::nullopt;
    }
    std::optional<std::string> out;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out = t ? reinterpret_cast<const char*>(t) : "";
    } else if (rc == SQLITE_DONE) {
        out = "";
    } else {
        error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
}

// Copies the column as raw bytes with an explicit length, so embedded zero bytes survive; a NULL
// or zero-length value gives an empty string.
std::string column_blob(sqlite3_stmt* st, int col) {
    const void* p = sqlite3_column_blob(st, col);
    int n = sqlite3_column_bytes(st, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// Version 0 is a fresh file. Each step moves the schema up by one version,
// inside the caller's transaction.
bool migrate(sqlite3* db, int from, std::string& error) {
    if (from < 1) {
        if (!exec(db,
                  "CREATE TABLE message ("
                  " id INTEGER PRIMARY KEY,"
                  " received_at INTEGER NOT NULL,"  // Unix time in milliseconds
                  " peer TEXT NOT NULL,"
                  " name BLOB NOT NULL,"            // GBK bytes as sent
                  " body BLOB NOT NULL"             // GBK bytes as sent
                  ")",
                  error))
            return false;
    }
    return exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), error);
}

}  // namespace

Database open_database(const std::string& path, bool create, SyncMode sync, std::string& error,
                       std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));

    auto mode = single_text(raw, "PRAGMA journal_mode = WAL", error);
    if (!mode) return nullptr;
    if (*mode != "wal") {
        error = "cannot switch the database to WAL mode (journal mode is " + *mode + ")";
        return nullptr;
    }
    if (!exec(raw, sync == SyncMode::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
              error))
        return nullptr;

    // The version check and the migration share one write-locked transaction, so processes opening
    // a fresh file at the same time cannot both migrate it.
    if (!exec(raw, "BEGIN IMMEDIATE", error)) return nullptr;
    auto version_text = single_text(raw, "PRAGMA user_version", error);
    if (!version_text) {
        exec(raw, "ROLLBACK", error);
        return nullptr;
    }
    const int version = std::stoi(*version_text);
    if (version > kSchemaVersion) {
        std::string ignored;
        exec(raw, "ROLLBACK", ignored);
        error = "the database has schema version " + std::to_string(version) +
                ", newer than this site knows (" + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    if (version < kSchemaVersion && !migrate(raw, version, error)) {
        std::string ignored;
        exec(raw, "ROLLBACK", ignored);
        return nullptr;
    }
    if (!exec(raw, "COMMIT", error)) return nullptr;
    return db;
}

std::optional<std::vector<StoredMessage>> list_messages(sqlite3* db, int limit, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, received_at, peer, name, body FROM message"
                           " ORDER BY id DESC LIMIT ?1",
                           -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return std::nullopt;
    }
    // A negative LIMIT means no limit in SQLite. Example: limit 20 gives the 20 highest ids, and
    // limit 0 gives every row.
    sqlite3_bind_int64(st, 1, limit > 0 ? limit : -1);
    std::vector<StoredMessage> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        StoredMessage m;
        m.id = sqlite3_column_int64(st, 0);
        m.received_ms = sqlite3_column_int64(st, 1);
        m.peer = column_blob(st, 2);
        m.name = column_blob(st, 3);
        m.body = column_blob(st, 4);
        out.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return std::nullopt;
    }
    sqlite3_finalize(st);
    return out;
}

std::unique_ptr<FeedbackStore> FeedbackStore::open(const std::string& path, SyncMode sync,
                                                   std::string& error,
                                                   std::chrono::milliseconds busy_timeout) {
    Database db = open_database(path, true, sync, error, busy_timeout);
    if (!db) return nullptr;
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v3(db.get(),
                           "INSERT INTO message (received_at, peer, name, body) VALUES (?1, ?2, ?3, ?4)",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.get());
        return nullptr;
    }
    return std::unique_ptr<FeedbackStore>(new FeedbackStore(std::move(db), insert));
}

// writer_ is the last member, so the thread starts once the mutex, condition variables and queue
// are built.
FeedbackStore::FeedbackStore(Database db, sqlite3_stmt* insert)
    : db_(std::move(db)), insert_(insert), writer_([this] { run_writer(); }) {}

// stopping_ is set under the mutex so the writer cannot miss it between checking its predicate and
// sleeping. The statement is finalized only after join, since the writer uses it until then.
FeedbackStore::~FeedbackStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    writer_.join();
    sqlite3_finalize(insert_);
}

bool FeedbackStore::add(NewMessage message) {
    // The ticket and the message live on this call's stack and the writer reaches them through
    // pointers; that holds because add does not return until the writer has set done.
    Ticket ticket{&message};
    std::unique_lock lock(mutex_);
    // A post that arrives after shutdown has begun fails at once; posts already queued are still
    // committed.
    if (stopping_) return false;
    queue_.push_back(&ticket);
    work_.notify_one();
    // done_ is shared by all waiters; each one wakes on notify_all and sleeps again unless its own
    // ticket is done.
    done_.wait(lock, [&] { return ticket.done; });
    return ticket.ok;
}

void FeedbackStore::run_writer() {
    std::vector<Ticket*> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Stopping alone does not end the loop; only an empty queue does, so queued posts are
            // drained first.
            work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;  // stopping, and nothing is left to commit
            // Takes the whole queue by swap when it fits (batch is empty here, so queue_ is left
            // empty), else the oldest kMaxBatch. Example: 700 queued gives a batch of 512, and the
            // other 188 are taken on the next pass without waiting, since the predicate already
            // holds.
            if (queue_.size() <= kMaxBatch) {
                batch.swap(queue_);
            } else {
                batch.assign(queue_.begin(), queue_.begin() + kMaxBatch);
                queue_.erase(queue_.begin(), queue_.begin() + kMaxBatch);
            }
        }
        // The commit runs without the lock, so add() calls can queue the next batch in the
        // meantime.
        const bool ok = commit(batch);
        {
            std::lock_guard lock(mutex_);
            for (Ticket* t : batch) {
                // All tickets of a batch share one result, so one failing insert fails the whole
                // batch.
                t->ok = ok;
                t->done = true;
            }
        }
        done_.notify_all();
        batch.clear();
    }
}

bool FeedbackStore::commit(const std::vector<Ticket*>& batch) {
    std::string error;
    if (!exec(db_.get(), "BEGIN IMMEDIATE", error)) {
        std::fprintf(stderr, "store: cannot begin a transaction: %s\n", error.c_str());
        return false;
    }
    for (Ticket* t : batch) {
        const NewMessage& m = *t->message;
        sqlite3_bind_int64(insert_, 1, m.received_ms);
        // SQLITE_STATIC binds point straight into the caller's strings, which works only because
        // that caller is blocked in add until this batch is done. clear_bindings drops the
        // pointers after each row.
        sqlite3_bind_text(insert_, 2, m.peer.data(), static_cast<int>(m.peer.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 3, m.name.data(), static_cast<int>(m.name.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 4, m.body.data(), static_cast<int>(m.body.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "store: insert failed: %s\n", sqlite3_errmsg(db_.get()));
            exec(db_.get(), "ROLLBACK", error);
            return false;
        }
    }
    if (exec(db_.get(), "COMMIT", error)) return true;
    std::fprintf(stderr, "store: commit failed: %s\n", error.c_str());
    exec(db_.get(), "ROLLBACK", error);
    return false;
}

}  // namespace qyx::site

/*
 * Keeps feedback in one SQLite file through SqliteStore. open() opens or migrates the database,
 * sums the bytes already stored and starts one writer thread. Each add() hands its message to a
 * CommitQueue and waits while the writer takes batches from the queue, commits each batch in one
 * transaction and settles every ticket as Stored, Full or Failed. read() and backup() never touch
 * the writer's connection; each call opens its own read-only connection on the same path, which
 * WAL mode lets run beside the writer.
 */
#include "site/sqlite_store.h"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace qyx::site {

namespace {

// A batch larger than this waits for the next transaction; it bounds how long
// the first post of a batch waits for the last.
constexpr std::size_t kMaxBatch = 512;

// Runs a statement expected to yield one value and returns the first column of the first row. It
// returns an empty string when there is no row, and nullopt with `error` set when preparing or
// stepping fails.
std::optional<std::string> single_text(sqlite3* db, const char* sql, std::string& error) {
    Statement st(db, sql, error);
    if (!st) return std::nullopt;
    const int rc = st.step();
    if (rc == SQLITE_ROW) return st.column_bytes(0);
    if (rc == SQLITE_DONE) return std::string();
    error = sqlite3_errmsg(db);
    return std::nullopt;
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

// Used on failure paths where the first error must be kept, so a failing ROLLBACK writes its
// message into a throwaway string.
void rollback(sqlite3* db) {
    std::string ignored;
    exec(db, "ROLLBACK", ignored);
}

// The size counted against max_stored_bytes: name and body only, not the peer address. It matches
// the sum open() computes over the table.
std::int64_t message_bytes(const NewMessage& m) {
    return static_cast<std::int64_t>(m.name.size() + m.body.size());
}

}  // namespace

Database open_database(const std::string& path, bool create, SyncMode sync, std::string& error,
                       std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    // NOMUTEX means the connection may be used by one thread at a time, which is why db_ belongs
    // to the writer thread alone.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle is wrapped before rc is checked, so a handle SQLite returns along with an error
    // is still closed.
    Database db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));

    // Setting journal_mode returns the mode now in effect, so the text is compared rather than
    // relying on the call succeeding; a file that stays in another mode is refused.
    auto mode = single_text(raw, "PRAGMA journal_mode = WAL", error);
    if (!mode) return nullptr;
    if (*mode != "wal") {
        error = "cannot switch the database to WAL mode (journal mode is " + *mode + ")";
        return nullptr;
    }
    if (!exec(raw, sync == SyncMode::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
              error))
        return nullptr;

    // The version is read and the migration run inside one write-locked transaction, so two
    // processes opening the same fresh file cannot both create the table.
    if (!exec(raw, "BEGIN IMMEDIATE", error)) return nullptr;
    auto version_text = single_text(raw, "PRAGMA user_version", error);
    if (!version_text) {
        rollback(raw);
        return nullptr;
    }
    const int version = std::stoi(*version_text);
    // A file from a newer schema is rolled back untouched and refused rather than used with a
    // layout this code does not know.
    if (version > kSchemaVersion) {
        rollback(raw);
        error = "the database has schema version " + std::to_string(version) +
                ", newer than this site knows (" + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    if (version < kSchemaVersion && !migrate(raw, version, error)) {
        rollback(raw);
        return nullptr;
    }
    if (!exec(raw, "COMMIT", error)) return nullptr;
    return db;
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const StoreSettings& settings,
                                               std::string& error,
                                               std::chrono::milliseconds busy_timeout) {
    Database db = open_database(path, true, settings.sync, error, busy_timeout);
    if (!db) return nullptr;
    Statement insert(db.get(), "INSERT INTO message (received_at, peer, name, body) VALUES (?1, ?2, ?3, ?4)",
                     error, true);
    if (!insert) return nullptr;
    // Sums the name and body lengths of every stored row once at open; coalesce turns the NULL of
    // an empty table into 0. After this the writer keeps the total itself.
    Statement total(db.get(), "SELECT coalesce(sum(length(name) + length(body)), 0) FROM message", error);
    if (!total) return nullptr;
    if (total.step() != SQLITE_ROW) {
        error = sqlite3_errmsg(db.get());
        return nullptr;
    }
    const std::int64_t stored = total.column_int(0);
    return std::unique_ptr<SqliteStore>(
        new SqliteStore(path, std::move(db), std::move(insert), settings, stored, busy_timeout));
}

// writer_ is declared last in the class, so the thread starts only after every other member, the
// queue included, has been built.
SqliteStore::SqliteStore(std::string path, Database db, Statement insert, const StoreSettings& settings,
                         std::int64_t stored_bytes, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)),
      settings_(settings),
      busy_timeout_(busy_timeout),
      db_(std::move(db)),
      insert_(std::move(insert)),
      stored_bytes_(stored_bytes),
      queue_(kMaxBatch),
      writer_([this] { run_writer(); }) {}

// Closing the queue lets the writer finish the batches already queued before next_batch returns
// empty; join waits for that.
SqliteStore::~SqliteStore() {
    queue_.close();
    writer_.join();
}

// The message is this call's own copy, so it stays valid for as long as add waits for the writer.
AddResult SqliteStore::add(NewMessage message) { return queue_.wait_for_commit(message); }

void SqliteStore::run_writer() {
    // An empty batch: closed, and nothing is left to commit.
    for (auto batch = queue_.next_batch(); !batch.empty(); batch = queue_.next_batch()) {
        commit(batch);
        queue_.settle(batch);
    }
}

void SqliteStore::commit(const std::vector<Ticket*>& batch) {
    // Every ticket starts as Failed, so any early return below (no BEGIN, a failed insert, a
    // failed COMMIT) answers the whole batch with Failed.
    for (Ticket* t : batch) t->result = AddResult::Failed;
    std::string error;
    if (!exec(db_.get(), "BEGIN IMMEDIATE", error)) {
        std::fprintf(stderr, "store: cannot begin a transaction: %s\n", error.c_str());
        return;
    }
    // The running total is kept in a local and copied to stored_bytes_ only after COMMIT succeeds,
    // so a rolled-back batch leaves the count as it was.
    std::int64_t bytes = stored_bytes_;
    std::vector<Ticket*> inserted;
    inserted.reserve(batch.size());
    for (Ticket* t : batch) {
        const NewMessage& m = *t->message;
        // An over-limit message is skipped, not the whole batch. Example: with a ceiling of 1000
        // and 900 stored, a 150-byte post gives 1050 and is Full, while a 50-byte post after it
        // reaches 950 and is stored. A ceiling of 0 or less means no limit.
        if (settings_.max_stored_bytes > 0 && bytes + message_bytes(m) > settings_.max_stored_bytes) {
            t->result = AddResult::Full;
            continue;
        }
        insert_.bind(1, m.received_ms);
        insert_.bind_text(2, m.peer);
        insert_.bind_blob(3, m.name);
        insert_.bind_blob(4, m.body);
        const int rc = insert_.step();
        // Reset comes before the result check so the statement can be stepped again for the next
        // ticket or the next batch.
        insert_.reset();
        // One failed insert rolls back the transaction, so tickets already inserted in this batch
        // stay Failed too.
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "store: insert failed: %s\n", sqlite3_errmsg(db_.get()));
            rollback(db_.get());
            return;
        }
        bytes += message_bytes(m);
        inserted.push_back(t);
    }
    if (!exec(db_.get(), "COMMIT", error)) {
        std::fprintf(stderr, "store: commit failed: %s\n", error.c_str());
        rollback(db_.get());
        return;
    }
    stored_bytes_ = bytes;
    // Only rows of a committed transaction become Stored; tickets marked Full keep that result.
    for (Ticket* t : inserted) t->result = AddResult::Stored;
}

// Opens a separate read-only connection with the same busy timeout, keeping the writer's
// single-thread connection to the writer thread.
Database SqliteStore::open_reader(std::string& error) const {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout_.count()));
    return db;
}

bool SqliteStore::read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row,
                       std::string& error) {
    Database db = open_reader(error);
    if (!db) return false;
    Statement st(db.get(),
                 "SELECT id, received_at, peer, name, body FROM message"
                 " WHERE received_at >= ?1 ORDER BY id DESC LIMIT ?2",
                 error);
    if (!st) return false;
    st.bind(1, query.since_ms);
    // A negative LIMIT means no limit in SQLite, so a limit of 0 or less returns every row from
    // since_ms on.
    st.bind(2, query.limit > 0 ? query.limit : -1);
    int rc;
    // One StoredMessage is reused for all rows, so the callback must copy what it keeps; the next
    // row overwrites it.
    StoredMessage m;
    while ((rc = st.step()) == SQLITE_ROW) {
        m.id = st.column_int(0);
        m.received_ms = st.column_int(1);
        m.peer = st.column_bytes(2);
        m.name = st.column_bytes(3);
        m.body = st.column_bytes(4);
        row(m);
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

bool SqliteStore::backup(const std::string& to, std::string& error) {
    std::error_code ec;
    // Refuses a target that is the database file itself, which the copy would overwrite; a target
    // that does not exist yet skips the check.
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(to, path_, ec)) {
        error = "the backup would overwrite the database itself";
        return false;
    }
    Database src = open_reader(error);
    if (!src) return false;
    // The copy goes to `to`.partial first, cleared of any leftover, so `to` only ever receives a
    // whole backup.
    const std::string partial = to + ".partial";
    std::filesystem::remove(partial, ec);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(partial.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database dest(raw);
    if (rc != SQLITE_OK) {
        error = partial + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return false;
    }
    // One step over all pages: the copy comes from one read snapshot, which
    // in WAL mode never waits for the writer nor holds it up.
    sqlite3_backup* b = sqlite3_backup_init(dest.get(), "main", src.get(), "main");
    if (!b) {
        error = sqlite3_errmsg(dest.get());
        return false;
    }
    int step = SQLITE_OK;
    // BUSY or LOCKED is retried up to 50 times with 100 ms between tries, about five seconds in
    // all; any other result ends the loop.
    for (int tries = 0; tries < 50; ++tries) {
        step = sqlite3_backup_step(b, -1);
        if (step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
        sqlite3_sleep(100);
    }
    const int finish = sqlite3_backup_finish(b);
    // Reports the step result when it was not DONE, else the finish result; the half-written file
    // is closed before it is removed.
    if (step != SQLITE_DONE || finish != SQLITE_OK) {
        error = std::string("backup failed: ") + sqlite3_errstr(step != SQLITE_DONE ? step : finish);
        dest.reset();
        std::filesystem::remove(partial, ec);
        return false;
    }
    // Closing the destination first means the file is complete and no longer held open when it
    // gets its final name; std::filesystem::rename replaces a file already at `to`.
    dest.reset();
    std::filesystem::rename(partial, to, ec);
    if (ec) {
        error = "cannot move the backup into place: " + ec.message();
        return false;
    }
    return true;
}

}  // namespace qyx::site

/*
 * Stores posts in one SQLite file, opened either to serve or to read. In serve mode a single
 * committer thread hands each batch of queued posts to commit(), which writes them and the running
 * byte total in one transaction on the store's own connection. Reads, stats, dry-run counts and
 * backups each open a fresh read-only handle, and a real prune opens a write connection of its
 * own. In read mode there is no write connection: the committer is never started and a prune that
 * deletes is refused. Every writing connection moves the same usage row, so the ceiling is held to
 * one total across connections.
 */
#include "site/store/sqlite/sqlite_store.h"

#include <filesystem>

#include "site/store/backup_file.h"

namespace qyx::site {

namespace {

// A batch larger than this waits for the next transaction; it bounds how long
// the first post of a batch waits for the last.
constexpr std::size_t kMaxBatch = 512;

}  // namespace

// Read mode takes any of our schema versions as it stands. Serve mode opens with create, which
// also migrates, then prepares the three statements commit() reuses for every batch.
Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, const StoreSettings& settings,
                                                       std::chrono::milliseconds busy_timeout, OpenMode mode) {
    if (mode == OpenMode::Read) {
        // Any of our versions is read as it is: reading never migrates.
        auto db = open_read_only(path, busy_timeout);
        if (!db) return db.error();
        auto version = our_version(db->get());
        if (!version) return version.error();
        // Version 0 is a fresh or empty file, so there is nothing to read.
        if (*version < 1)
            return Error{ErrorKind::NotFound, "no feedback stored here yet (has the site run with this --db?)"};
        // An empty Database and no Writes mark the store as read-only; later calls test db_ for
        // that.
        return std::unique_ptr<SqliteStore>(new SqliteStore(path, Database{}, std::nullopt, settings, busy_timeout));
    }
    auto db = open_database(path, true, settings.sync, busy_timeout);
    if (!db) return db.error();
    auto insert = Statement::prepare(
        db->get(), "INSERT INTO message (received_at, peer, name, body) VALUES (?1, ?2, ?3, ?4)", true);
    if (!insert) return insert.error();
    auto used = Statement::prepare(db->get(), "SELECT bytes FROM usage", true);
    if (!used) return used.error();
    auto add_used = Statement::prepare(db->get(), "UPDATE usage SET bytes = bytes + ?1", true);
    if (!add_used) return add_used.error();
    // The starting total is reported once. The statement is reset before the error check, so
    // commit() can step it again.
    if (settings.stored) {
        const int rc = used->step();
        const std::int64_t stored = rc == SQLITE_ROW ? used->column_int(0) : 0;
        used->reset();
        if (rc != SQLITE_ROW) return db_error(db->get());
        settings.stored(stored);
    }
    return std::unique_ptr<SqliteStore>(new SqliteStore(
        path, std::move(*db), Writes{std::move(*insert), std::move(*used), std::move(*add_used)}, settings,
        busy_timeout));
}

// The committer is started with a single writer, so commit() never runs on two threads at once and
// the shared Writes statements are used by one thread only.
SqliteStore::SqliteStore(std::string path, Database db, std::optional<Writes> writes, const StoreSettings& settings,
                         std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)),
      settings_(settings),
      busy_timeout_(busy_timeout),
      db_(std::move(db)),
      writes_(std::move(writes)),
      committer_(kMaxBatch) {
    // Read-only, the committer never runs and every add() is refused.
    if (db_) committer_.start(1, [this](const std::vector<Ticket*>& batch, int) { commit(batch); }, settings_.committed);
}

// All posts that fit under the ceiling are inserted and counted in one transaction, so they are
// stored or lost together. A post over the ceiling gets Full and does not stop the others.
void SqliteStore::commit(const std::vector<Ticket*>& batch) {
    // Whatever the failure, every ticket of the batch ends with an Unavailable error.
    auto fail_all = [&](Error error) {
        error.kind = ErrorKind::Unavailable;
        for (Ticket* t : batch) t->result = error;
    };
    // BEGIN IMMEDIATE takes the write lock now, waiting up to the busy timeout, so the total read
    // next cannot change before COMMIT.
    if (auto begun = exec(db_.get(), "BEGIN IMMEDIATE"); !begun) {
        fail_all(Error{ErrorKind::Unavailable, "cannot begin a transaction: " + begun.error().text});
        return;
    }
    // Nothing of the batch is kept.
    auto abandon = [&](const char* what) {
        const Error why{ErrorKind::Unavailable, std::string(what) + ": " + sqlite3_errmsg(db_.get())};
        rollback(db_.get());
        fail_all(why);
    };
    Writes& writes = *writes_;
    // Read under the write lock: whatever a prune or another instance
    // committed before counts already.
    std::int64_t used = 0;
    // The total is also read without a ceiling when a stored callback wants the new figure.
    const bool counted = settings_.max_stored_bytes > 0 || settings_.stored;
    if (counted) {
        const int rc = writes.used.step();
        if (rc == SQLITE_ROW) used = writes.used.column_int(0);
        writes.used.reset();
        if (rc != SQLITE_ROW) return abandon("cannot read the stored size");
    }
    std::int64_t added = 0;
    std::vector<Ticket*> inserted;
    inserted.reserve(batch.size());
    for (Ticket* t : batch) {
        const NewMessage& m = t->message;
        // Example: with a ceiling of 1000, a total of 900 and posts of 60, 50 and 30 bytes, 960
        // fits, 1010 does not and gets Full, and 990 fits. Added ends at 90, so a smaller later
        // post may still go in after a larger one was refused.
        if (settings_.max_stored_bytes > 0 && used + added + message_bytes(m) > settings_.max_stored_bytes) {
            t->result = Error{ErrorKind::Full, "the storage ceiling is reached"};
            continue;
        }
        Statement& insert = writes.insert;
        insert.bind(1, m.received_ms);
        insert.bind_text(2, m.peer);
        insert.bind_blob(3, m.name);
        insert.bind_blob(4, m.body);
        const int rc = insert.step();
        insert.reset();
        // One failed insert rolls back the whole batch, including rows already inserted.
        if (rc != SQLITE_DONE) return abandon("insert failed");
        added += message_bytes(m);
        inserted.push_back(t);
    }
    // With nothing inserted the usage row is left alone, and the empty transaction still commits.
    if (added > 0) {
        writes.add_used.bind(1, added);
        const int rc = writes.add_used.step();
        writes.add_used.reset();
        if (rc != SQLITE_DONE) return abandon("cannot count the stored size");
    }
    if (auto committed = exec(db_.get(), "COMMIT"); !committed) {
        rollback(db_.get());
        fail_all(Error{ErrorKind::Unavailable, "commit failed: " + committed.error().text});
        return;
    }
    // Results are set only once COMMIT has succeeded, so no post is answered as stored before it
    // is.
    if (counted && settings_.stored) settings_.stored(used + added);
    for (Ticket* t : inserted) t->result = {};
}

// A new read-only handle is opened per call. Reads never share the writer's connection, and they
// also work in read mode, where there is no writer.
Result<Database> SqliteStore::open_reader() const { return open_read_only(path_, busy_timeout_); }

Status SqliteStore::read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row) {
    auto db = open_reader();
    if (!db) return db.error();
    auto st = Statement::prepare(db->get(),
                                 "SELECT id, received_at, peer, name, body FROM message"
                                 " WHERE received_at >= ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return st.error();
    st->bind(1, query.since_ms);
    // A negative LIMIT means no limit in SQLite.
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

Result<StoreStats> SqliteStore::stats(const std::vector<std::int64_t>& bounds) {
    auto db = open_reader();
    if (!db) return db.error();
    // A first version file, read as it is, keeps no running total: its rows are summed.
    auto version = our_version(db->get());
    if (!version) return version.error();
    // One statement, so one snapshot and one pass over the table.
    std::string sql = *version >= 2 ? "SELECT (SELECT bytes FROM usage), count(*), coalesce(min(received_at), 0),"
                                      " coalesce(max(received_at), 0)"
                                    : "SELECT coalesce(sum(length(name) + length(body)), 0), count(*),"
                                      " coalesce(min(received_at), 0), coalesce(max(received_at), 0)";
    // Each adjacent pair of bounds is one half-open span, reusing the bound parameters. Bounds {0,
    // 100, 200} give two spans, received_at in [?1, ?2) and [?2, ?3); fewer than two bounds give
    // none. The row holds bytes, count, oldest and newest, then one column per span from column 4.
    const int spans = bounds.size() < 2 ? 0 : static_cast<int>(bounds.size()) - 1;
    for (int i = 0; i < spans; ++i)
        sql += ", coalesce(sum(received_at >= ?" + std::to_string(i + 1) + " AND received_at < ?" +
               std::to_string(i + 2) + "), 0)";
    sql += " FROM message";
    auto st = Statement::prepare(db->get(), sql.c_str());
    if (!st) return st.error();
    for (std::size_t i = 0; i < bounds.size(); ++i) st->bind(static_cast<int>(i + 1), bounds[i]);
    if (st->step() != SQLITE_ROW) return db_error(db->get());
    StoreStats stats{st->column_int(1), st->column_int(0), st->column_int(2), st->column_int(3), {}};
    for (int i = 0; i < spans; ++i) stats.per_span.push_back(st->column_int(4 + i));
    return stats;
}

Result<std::int64_t> SqliteStore::prune(std::int64_t before_ms, bool dry_run) {
    if (dry_run) {
        auto db = open_reader();
        if (!db) return db.error();
        auto count = Statement::prepare(db->get(), "SELECT count(*) FROM message WHERE received_at < ?1");
        if (!count) return count.error();
        count->bind(1, before_ms);
        if (count->step() != SQLITE_ROW) return db_error(db->get());
        return count->column_int(0);
    }
    if (!db_) return Error{ErrorKind::Invalid, "the database is open for reading only"};
    // A real prune opens its own write connection rather than using the committer's. Opening it
    // this way also re-checks the schema.
    auto db = open_database(path_, false, settings_.sync, busy_timeout_);
    if (!db) return db.error();
    // Oldest first by id, which follows the received time, so a batch seldom
    // reads past the rows it deletes.
    auto remove = Statement::prepare(db->get(),
                                     "DELETE FROM message WHERE id IN (SELECT id FROM message WHERE received_at < ?1"
                                     " ORDER BY id LIMIT ?2) RETURNING length(name) + length(body)");
    if (!remove) return remove.error();
    auto take_used = Statement::prepare(db->get(), "UPDATE usage SET bytes = bytes - ?1");
    if (!take_used) return take_used.error();
    std::int64_t deleted = 0;
    // Rows are deleted in batches of kPruneBatch, each in its own transaction, so the write lock
    // is held for one batch at a time. Each batch subtracts the bytes it removed from usage in
    // that same transaction.
    for (;;) {
        if (auto begun = exec(db->get(), "BEGIN IMMEDIATE"); !begun) return begun.error();
        remove->bind(1, before_ms);
        remove->bind(2, kPruneBatch);
        std::int64_t rows = 0, bytes = 0;
        int rc;
        while ((rc = remove->step()) == SQLITE_ROW) {
            ++rows;
            bytes += remove->column_int(0);
        }
        remove->reset();
        // When a batch deletes nothing, the usage row is not touched.
        if (rc == SQLITE_DONE && rows > 0) {
            take_used->bind(1, bytes);
            rc = take_used->step();
            take_used->reset();
        }
        if (rc != SQLITE_DONE) {
            const Error why = db_error(db->get());
            rollback(db->get());
            return why;
        }
        if (auto committed = exec(db->get(), "COMMIT"); !committed) {
            rollback(db->get());
            return committed.error();
        }
        deleted += rows;
        // A batch short of kPruneBatch is the last. With 2×kPruneBatch+3 matching rows, three
        // transactions run and the third deletes 3; an exact multiple ends with one extra empty
        // transaction.
        if (rows < kPruneBatch) return deleted;
    }
}

Status SqliteStore::backup(const std::string& to, bool replace) {
    std::error_code ec;
    // This check runs before the target is touched, and equivalent is asked only where the target
    // exists.
    if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(to, path_, ec))
        return Error{ErrorKind::Invalid, "the backup would overwrite the database itself"};
    auto file = BackupFile::prepare(to, ".partial", replace);
    if (!file) return file.error();
    auto src = open_reader();
    if (!src) return src.error();
    const std::string& partial = file->temporary();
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
        // The whole copy is one step. A busy or locked source is tried up to 50 times, 100 ms
        // apart, about five seconds in all.
        for (int tries = 0; tries < 50; ++tries) {
            step = sqlite3_backup_step(b.get(), -1);
            if (step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
            sqlite3_sleep(100);
        }
        finish = sqlite3_backup_finish(b.release());
    }
    // The copy's handle is closed before file->commit() is called.
    dest.reset();
    if (step != SQLITE_DONE || finish != SQLITE_OK)
        return Error{ErrorKind::Failed,
                     std::string("backup failed: ") + sqlite3_errstr(step != SQLITE_DONE ? step : finish)};
    return file->commit();
}

}  // namespace qyx::site

#pragma once
// The one interface every feedback store keeps: SQLite for one machine (the
// default), PostgreSQL for several site instances that share one database.
// Whatever the store, a post is acknowledged only after its commit, and every
// acknowledged message is stored exactly once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "site/common/result.h"

namespace qyx::site {

// When a caller stops waiting for the store.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// How hard a commit goes to the disk. Normal: a commit survives the site being
// killed, not a power cut. Full: the log is synced on every commit as well.
enum class SyncMode { Normal, Full };

struct NewMessage {
    std::int64_t received_ms = 0;  // Unix time in milliseconds
    std::string peer;              // client address used for limits
    std::string name;              // GBK bytes
    std::string body;              // GBK bytes
};

struct StoredMessage {
    std::int64_t id = 0;
    std::int64_t received_ms = 0;
    std::string peer;
    std::string name;
    std::string body;
};

// What counts against the storage ceiling: the name and the message as sent.
std::int64_t message_bytes(const NewMessage& m);

struct StoreSettings {
    SyncMode sync = SyncMode::Normal;
    std::int64_t max_stored_bytes = 0;  // past this, add() refuses with Full; 0: no ceiling
    // Told when the database goes away and when it is back; the store itself
    // never writes to the log.
    std::function<void(const std::string&)> notice;
    // For metrics, called on a writer's thread, so both must be cheap:
    // `committed` after each batch's commit (or its failure), with its time
    // and size; `stored` with the bytes counted against the ceiling, at the
    // start and as they change, where the store knows them.
    std::function<void(double seconds, std::size_t posts)> committed = nullptr;
    std::function<void(std::int64_t bytes)> stored = nullptr;
};

// Which stored messages a reader wants.
struct MessageQuery {
    std::int64_t since_ms = 0;  // received at or after this time
    int limit = 0;              // at most this many, newest first; 0 for all
};

// The state of the store at one moment, for the maker's stats.
struct StoreStats {
    std::int64_t messages = 0;
    std::int64_t stored_bytes = 0;  // the running total the ceiling is held to
    std::int64_t oldest_ms = 0;     // received times; both 0 when nothing is stored
    std::int64_t newest_ms = 0;
    std::vector<std::int64_t> per_span;  // [i]: received in [bounds[i], bounds[i + 1])
};

// Rows a prune deletes in one transaction: a post waits at most for one batch.
inline constexpr int kPruneBatch = 500;

class MessageStore {
public:
    virtual ~MessageStore() = default;  // commits what is queued, then closes

    // Blocks until the message is committed (ok: the post may be
    // acknowledged) or refused: Full at the storage ceiling, Unavailable when
    // the database failed or could not be reached, or the deadline came
    // before the post reached a transaction. Unknown when the deadline came,
    // or the connection was lost, while its transaction was committing and
    // its outcome could not be learned in time. Safe from any thread.
    virtual Status add(const NewMessage& message, Deadline deadline) = 0;
    Status add(const NewMessage& message) { return add(message, kNoDeadline); }

    // Hands each matching message to `row`, newest first, without holding them
    // all in memory.
    virtual Status read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row) = 0;

    // Counts, the stored size and the messages received in each span between
    // consecutive `bounds` (ascending), taken from one snapshot where the
    // database allows.
    virtual Result<StoreStats> stats(const std::vector<std::int64_t>& bounds) = 0;

    // Deletes the messages received before `before_ms` in transactions of
    // kPruneBatch rows, each of which also takes their size off the running
    // total, so that a site running on the same database takes posts again at
    // once. With `dry_run` only counts them. The number deleted (or to delete).
    virtual Result<std::int64_t> prune(std::int64_t before_ms, bool dry_run) = 0;

    // A consistent copy of everything stored, taken while posts go on. An
    // existing `to` is kept (Exists) unless `replace`; a failed copy leaves
    // nothing behind.
    virtual Status backup(const std::string& to, bool replace) = 0;
};

// Serve: the site's own open; creates a missing or empty database, brings the
// schema up to date and takes posts. Read: for the maker's commands; never
// writes, creates or migrates anything (a read-only file or a role with only
// SELECT will do), and add() refuses. Either refuses a database that holds
// tables of something else, and leaves it as it was.
enum class OpenMode { Serve, Read };

// A database URI (PostgreSQL's, SQLite's own "file:", or an unknown scheme),
// not a file path: no folder is ever made for it.
bool is_database_uri(const std::string& db);

// Opens the store that `db` names: a libpq connection URI
// ("postgresql://..." or "postgres://..."), a SQLite URI ("file:..."), or else
// a SQLite file path. No error text ever holds a password.
Result<std::unique_ptr<MessageStore>> open_store(const std::string& db, const StoreSettings& settings,
                                                 OpenMode mode = OpenMode::Serve);

}  // namespace qyx::site

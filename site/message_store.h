#pragma once
// The one interface every feedback store keeps: SQLite for one machine (the
// default), PostgreSQL for several site instances that share one database.
// Whatever the store, a post is acknowledged only after its commit, and every
// acknowledged message is stored exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qyx::site {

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

struct StoreSettings {
    SyncMode sync = SyncMode::Normal;
    std::int64_t max_stored_bytes = 0;  // past this, add() answers Full; 0: no ceiling
};

enum class AddResult {
    Stored,  // committed: the post may be acknowledged
    Full,    // refused: the storage ceiling is reached
    Failed,  // not stored: the database failed or could not be reached
};

// Which stored messages a reader wants.
struct MessageQuery {
    std::int64_t since_ms = 0;  // received at or after this time
    int limit = 0;              // at most this many, newest first; 0 for all
};

class MessageStore {
public:
    virtual ~MessageStore() = default;  // commits what is queued, then closes

    // Blocks until the message is committed or refused. Safe from any thread.
    virtual AddResult add(NewMessage message) = 0;

    // Hands each matching message to `row`, newest first, without holding them
    // all in memory. False with `error` filled in when the read failed.
    virtual bool read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row,
                      std::string& error) = 0;

    // A consistent copy of everything stored, taken while posts go on.
    virtual bool backup(const std::string& to, std::string& error) = 0;
};

// Opens the store that `db` names: a libpq connection URI
// ("postgresql://..." or "postgres://...") or else a SQLite file path.
// Empty with `error` filled in on failure; the error never holds a password.
std::unique_ptr<MessageStore> open_store(const std::string& db, const StoreSettings& settings,
                                         std::string& error);

}  // namespace qyx::site

#pragma once
// Where feedback is kept: one SQLite database in WAL mode. Posts are handed to
// one writer thread that commits whatever has queued up in one transaction
// (group commit); a post is answered only once its transaction has committed.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qyx::site {

inline constexpr int kSchemaVersion = 1;

// How hard a commit goes to the disk. Normal: a commit survives the site being
// killed, not a power cut. Full: the WAL is synced on every commit as well.
enum class SyncMode { Normal, Full };

struct NewMessage {
    std::int64_t received_ms = 0;  // Unix time in milliseconds
    std::string peer;              // client address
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

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

// How long a connection waits for another one's lock before it gives up.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when asked) the database, switches on WAL and the busy
// timeout and brings the schema to the current version. Empty with `error`
// filled in on failure, e.g. a schema newer than this site knows.
Database open_database(const std::string& path, bool create, SyncMode sync, std::string& error,
                       std::chrono::milliseconds busy_timeout = kBusyTimeout);

// Newest first; at most `limit` rows when limit > 0.
std::optional<std::vector<StoredMessage>> list_messages(sqlite3* db, int limit, std::string& error);

class FeedbackStore {
public:
    static std::unique_ptr<FeedbackStore> open(const std::string& path, SyncMode sync,
                                               std::string& error,
                                               std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~FeedbackStore();  // commits what is queued, then stops the writer

    FeedbackStore(const FeedbackStore&) = delete;
    FeedbackStore& operator=(const FeedbackStore&) = delete;

    // Blocks until the message is committed; false when the commit failed or
    // the store is shutting down. Safe from any thread.
    bool add(NewMessage message);

private:
    struct Ticket {
        NewMessage* message;
        bool done = false;
        bool ok = false;
    };

    FeedbackStore(Database db, sqlite3_stmt* insert);
    void run_writer();
    bool commit(const std::vector<Ticket*>& batch);

    Database db_;
    sqlite3_stmt* insert_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<Ticket*> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace qyx::site

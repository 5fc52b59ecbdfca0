#pragma once
// The feedback store on one SQLite database in WAL mode. Posts are handed to
// one writer thread that commits whatever has queued up in one transaction
// (group commit); add() returns only once that transaction has committed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "site/commit_queue.h"
#include "site/message_store.h"
#include "site/statement.h"

namespace qyx::site {

inline constexpr int kSchemaVersion = 1;

// How long a connection waits for another one's lock before it gives up.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when asked) the database, switches on WAL and the busy
// timeout and brings the schema to the current version. Empty with `error`
// filled in on failure, e.g. a schema newer than this site knows.
Database open_database(const std::string& path, bool create, SyncMode sync, std::string& error,
                       std::chrono::milliseconds busy_timeout = kBusyTimeout);

class SqliteStore final : public MessageStore {
public:
    // The ceiling counts the bytes of the stored names and messages.
    static std::unique_ptr<SqliteStore> open(const std::string& path, const StoreSettings& settings,
                                             std::string& error,
                                             std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~SqliteStore() override;

    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    AddResult add(NewMessage message) override;
    bool read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row,
              std::string& error) override;
    // Online backup from a read snapshot into `to`.partial, renamed to `to` when whole.
    bool backup(const std::string& to, std::string& error) override;

private:
    using Ticket = CommitQueue::Ticket;

    SqliteStore(std::string path, Database db, Statement insert, const StoreSettings& settings,
                std::int64_t stored_bytes, std::chrono::milliseconds busy_timeout);
    void run_writer();
    void commit(const std::vector<Ticket*>& batch);
    Database open_reader(std::string& error) const;

    const std::string path_;
    const StoreSettings settings_;
    const std::chrono::milliseconds busy_timeout_;
    Database db_;       // the writer's; used by the writer thread only
    Statement insert_;
    std::int64_t stored_bytes_;  // writer thread only

    CommitQueue queue_;
    std::thread writer_;
};

}  // namespace qyx::site

#pragma once
// The feedback store on one SQLite database in WAL mode. Posts go through
// the group committer to one writer thread, which commits whatever has
// queued up in one transaction; add() returns only once it has committed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "site/store/group_commit.h"
#include "site/store/message_store.h"
#include "site/store/sqlite/statement.h"

namespace qyx::site {

inline constexpr int kSchemaVersion = 1;

// How long a connection waits for another one's lock before it gives up.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when asked) the database, switches on WAL and the busy
// timeout and brings the schema to the current version. Refuses, e.g., a
// schema newer than this site knows.
Result<Database> open_database(const std::string& path, bool create, SyncMode sync,
                               std::chrono::milliseconds busy_timeout = kBusyTimeout);

class SqliteStore final : public MessageStore {
public:
    static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, const StoreSettings& settings,
                                                     std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~SqliteStore() override { committer_.stop(); }

    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    using MessageStore::add;
    Status add(const NewMessage& message, Deadline deadline) override {
        return committer_.add(message, deadline).result;
    }
    Status read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row) override;
    // Online backup from a read snapshot into `to`.partial, renamed to `to` when whole.
    Status backup(const std::string& to) override;

private:
    using Ticket = GroupCommit::Ticket;

    SqliteStore(std::string path, Database db, Statement insert, const StoreSettings& settings,
                std::int64_t stored_bytes, std::chrono::milliseconds busy_timeout);
    void commit(const std::vector<Ticket*>& batch);
    Result<Database> open_reader() const;

    const std::string path_;
    const StoreSettings settings_;
    const std::chrono::milliseconds busy_timeout_;
    Database db_;       // the writer's; used by the writer thread only
    Statement insert_;
    std::int64_t stored_bytes_;  // writer thread only

    GroupCommit committer_;  // last: its writer stops before the rest goes
};

}  // namespace qyx::site

#pragma once
// The feedback store on one SQLite database in WAL mode. Posts go through
// the group committer to one writer thread, which commits whatever has
// queued up in one transaction; add() returns only once it has committed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "site/store/group_commit.h"
#include "site/store/message_store.h"
#include "site/store/sqlite/database.h"
#include "site/store/sqlite/statement.h"

namespace qyx::site {

class SqliteStore final : public MessageStore {
public:
    static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, const StoreSettings& settings,
                                                     std::chrono::milliseconds busy_timeout = kBusyTimeout,
                                                     OpenMode mode = OpenMode::Serve);
    ~SqliteStore() override { committer_.stop(); }

    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    using MessageStore::add;
    Status add(const NewMessage& message, Deadline deadline) override {
        if (!db_) return Error{ErrorKind::Invalid, "the database is open for reading only"};
        return committer_.add(message, deadline).result;
    }
    Status read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row) override;
    Result<StoreStats> stats(const std::vector<std::int64_t>& bounds) override;
    // On a connection of its own, apart from the writer thread's.
    Result<std::int64_t> prune(std::int64_t before_ms, bool dry_run) override;
    // Online backup from a read snapshot into `to`.partial, renamed to `to` when whole.
    Status backup(const std::string& to, bool replace) override;

private:
    using Ticket = GroupCommit::Ticket;

    // The writer's statements, prepared once.
    struct Writes {
        Statement insert;
        Statement used;      // the running total, read inside the write transaction
        Statement add_used;  // moves it with the batch
    };

    SqliteStore(std::string path, Database db, std::optional<Writes> writes, const StoreSettings& settings,
                std::chrono::milliseconds busy_timeout);
    void commit(const std::vector<Ticket*>& batch);
    Result<Database> open_reader() const;

    const std::string path_;
    const StoreSettings settings_;
    const std::chrono::milliseconds busy_timeout_;
    Database db_;                  // the writer's; used by the writer thread only; none when read-only
    std::optional<Writes> writes_;  // writer thread only; none when read-only

    GroupCommit committer_;  // last: its writer stops before the rest goes
};

}  // namespace qyx::site

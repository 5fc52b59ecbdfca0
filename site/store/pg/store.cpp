#include "site/store/pg/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "site/store/group_commit.h"
#include "site/store/pg/backup.h"
#include "site/store/pg/batch.h"
#include "site/store/pg/binary.h"
#include "site/store/pg/connection.h"
#include "site/store/pg/maintenance.h"
#include "site/store/pg/pipeline.h"
#include "site/store/pg/pool.h"
#include "site/store/pg/schema.h"

namespace qyx::site {

namespace {

using pg::be64;
using pg::bytes_at;
using pg::Connection;
using pg::Endpoint;
using pg::error_of;
using pg::exec;
using pg::int64_at;
using pg::kBytea;
using pg::kByteaArray;
using pg::kInt4;
using pg::kInt8;
using pg::kInt8Array;
using pg::kSchemaVersion;
using pg::kUsageShards;
using pg::message_of;
using pg::migrate;
using pg::Pool;
using pg::single_value;
using PgResult = pg::QueryResult;

constexpr int kWriters = 2;  // one batch commits while the next one gathers
// Readers have connections of their own, so that a long read never holds up a
// post.
constexpr int kReaders = 2;
// Larger batches wait for the next transaction; this bounds how long the first
// post of a batch waits for the last.
constexpr std::size_t kMaxBatch = 256;

struct Statement {
    const char* name;
    const char* sql;
    std::vector<Oid> types;
    bool reader = false;  // prepared on the readers' sessions too
};

const Statement kStatements[] = {
    {"qyx_insert",
     "WITH added AS (INSERT INTO feedback_message (received_ms, peer, name, body)"
     " SELECT * FROM unnest($1::bigint[], $2::bytea[], $3::bytea[], $4::bytea[]))"
     " UPDATE feedback_usage SET bytes = bytes + $5 WHERE shard = $6",
     {kInt8Array, kByteaArray, kByteaArray, kByteaArray, kInt8, kInt4}},
    {"qyx_usage", "SELECT coalesce(sum(bytes), 0)::bigint FROM feedback_usage", {}},
    // Which transaction a batch is, and later, when its connection was lost
    // during the commit, how that transaction ended. A number the server
    // never wrote to its log is handed out again after a crash, so the
    // status alone may be another transaction's: the post's own row, made by
    // that transaction, is what says it was stored.
    {"qyx_txid", "SELECT txid_current()", {}},
    {"qyx_txid_status",
     "SELECT txid_status($1), EXISTS (SELECT 1 FROM feedback_message WHERE received_ms = $2"
     " AND xmin::text::bigint = $1 % 4294967296 AND peer = $3 AND name = $4 AND body = $5)",
     {kInt8, kInt8, kBytea, kBytea, kBytea},
     true},
    {"qyx_read",
     "SELECT id, received_ms, peer, name, body FROM feedback_message WHERE received_ms >= $1"
     " ORDER BY received_ms DESC, id DESC LIMIT $2",
     {kInt8, kInt8},
     true},
};

const std::vector<std::string> kTables = {"feedback_schema", "feedback_message", "feedback_usage"};

// The statements a connection uses, all or only the readers'.
Status prepare_statements(PGconn* c, bool readers_only) {
    for (const Statement& s : kStatements) {
        if (readers_only && !s.reader) continue;
        PgResult r(PQprepare(c, s.name, s.sql, static_cast<int>(s.types.size()), s.types.data()));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return error_of(c, r.get());
    }
    return {};
}

// What every connection does before its first use.
Status prepare_session(PGconn* c) {
    // Whatever the server's default, a post is answered only once its commit
    // is on the server's disk (and on synchronous standbys where there are).
    if (auto set = exec(c, "SET synchronous_commit TO on"); !set) return set;
    return prepare_statements(c, false);
}

// The readers' connections: read-only sessions, so that even a role allowed
// to write writes nothing through them.
Status prepare_reader(PGconn* c) {
    if (auto set = exec(c, "SET default_transaction_read_only TO on"); !set) return set;
    return prepare_statements(c, true);
}

class PgStore final : public MessageStore {
public:
    PgStore(const std::string& uri, const StoreSettings& settings, OpenMode mode)
        : endpoint_(uri, settings.notice),
          settings_(settings),
          mode_(mode),
          writing_(endpoint_, kWriters, prepare_session, settings_.notice),
          reading_(endpoint_, kReaders, prepare_reader) {}

    // Serve: brings the schema up to date and starts the writers; a server
    // that cannot be reached yet leaves that to the first batch that finds it
    // up, and posts are refused till then. Read: checks the schema and
    // changes nothing.
    Status start() {
        auto c = endpoint_.connect();
        if (mode_ == OpenMode::Read) {
            if (!c) return c.error();
            // Read-only first; the schema is checked before a statement meets our tables.
            Status ready = exec(c->get(), "SET default_transaction_read_only TO on");
            if (ready) ready = check_readable(c->get());
            if (ready) ready = prepare_statements(c->get(), true);
            if (!ready) return Error{ready.error().kind, endpoint_.scrub(ready.error().text)};
            reading_.add_idle(std::move(*c));
            return {};
        }
        if (c) {
            if (auto ready = settle(std::move(*c)); !ready) return ready;
        } else if (c.error().kind != ErrorKind::Unavailable) {
            return c.error();
        } else {
            std::lock_guard lock(settling_);
            settle_error_ = c.error().text;
            retry_at_ = std::chrono::steady_clock::now() + pg::kDownPause;
            if (settings_.notice)
                settings_.notice("the database is not reachable yet (" + c.error().text +
                                 "); pages are served, posts are refused until it is");
        }
        std::random_device seed;
        const int first_shard = static_cast<int>(seed() % kUsageShards);
        committer_.start(kWriters, [this, first_shard](const std::vector<Ticket*>& batch, int writer) {
            commit(batch, (first_shard + writer) % kUsageShards);
        }, settings_.committed);
        return {};
    }

    ~PgStore() override { committer_.stop(); }

    using MessageStore::add;
    Status add(const NewMessage& message, Deadline deadline) override {
        if (mode_ == OpenMode::Read) return Error{ErrorKind::Invalid, "the database is open for reading only"};
        auto added = committer_.add(message, deadline);
        if (added.result || added.result.error().kind != ErrorKind::Unknown || added.transaction == 0)
            return added.result;
        return pg::outcome_of(reading_, endpoint_, message, added.transaction, added.result.error(), deadline);
    }

    Status read(const MessageQuery& query, const std::function<void(const StoredMessage&)>& row) override {
        auto lease = reading_.acquire();
        if (!lease) return lease.error();
        PGconn* c = lease->get();
        const std::string since = be64(query.since_ms);
        const std::string limit = be64(query.limit);
        const char* values[] = {since.data(), query.limit > 0 ? limit.data() : nullptr};  // NULL: no limit
        const int lengths[] = {8, 8};
        const int formats[] = {1, 1};
        if (PQsendQueryPrepared(c, "qyx_read", 2, values, lengths, formats, 1) != 1) {
            Error error{ErrorKind::Unavailable, endpoint_.scrub(message_of(c))};
            lease->discard();
            return error;
        }
        PQsetSingleRowMode(c);  // one row in memory at a time
        Status status;
        StoredMessage m;
        while (PgResult r{PQgetResult(c)}) {
            const ExecStatusType st = PQresultStatus(r.get());
            if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
                // The last result is an empty TUPLES_OK in single-row mode.
                for (int i = 0; status && i < PQntuples(r.get()); ++i) {
                    m.id = int64_at(r.get(), i, 0);
                    m.received_ms = int64_at(r.get(), i, 1);
                    m.peer = bytes_at(r.get(), i, 2);
                    m.name = bytes_at(r.get(), i, 3);
                    m.body = bytes_at(r.get(), i, 4);
                    row(m);
                }
            } else if (status) {
                status = Error{ErrorKind::Failed, endpoint_.scrub(message_of(r.get()))};
            }
        }
        return status;
    }

    Result<StoreStats> stats(const std::vector<std::int64_t>& bounds) override {
        auto lease = reading_.acquire();
        if (!lease) return lease.error();
        auto stats = pg::read_stats(lease->get(), bounds);
        if (!stats) return failed(*lease, stats.error());
        return stats;
    }

    Result<std::int64_t> prune(std::int64_t before_ms, bool dry_run) override {
        if (!dry_run && mode_ == OpenMode::Read)
            return Error{ErrorKind::Invalid, "the database is open for reading only"};
        // A count needs no writer; a store started while the server was down
        // settles the schema first.
        if (!dry_run && !settled_) {
            if (auto ready = settle_late(kNoDeadline); !ready) return ready.error();
        }
        auto lease = dry_run ? reading_.acquire() : writing_.acquire();
        if (!lease) return lease.error();
        // Any one shard: the rows are only ever summed.
        std::random_device seed;
        auto pruned = pg::prune_before(lease->get(), before_ms, dry_run, static_cast<int>(seed() % kUsageShards));
        if (!pruned) return failed(*lease, pruned.error());
        return pruned;
    }

    Status backup(const std::string& to, bool replace) override {
        return pg::dump_tables(endpoint_, kTables, to, replace);
    }

private:
    using Ticket = GroupCommit::Ticket;

    // The schema made or brought up to date on `c`, which then joins the writers.
    Status settle(Connection c) {
        Status ready = migrate(c.get());
        if (ready) ready = check_writable(c.get());
        if (ready) ready = check_sync(c.get());
        if (ready) ready = prepare_session(c.get());
        if (ready) ready = report_usage(c.get());
        if (!ready) return Error{ready.error().kind, endpoint_.scrub(ready.error().text)};
        writing_.add_idle(std::move(c));
        settled_ = true;
        return {};
    }

    // For a store started while the server was down: one writer at a time
    // tries, at most every kDownPause; the others are refused meanwhile, not
    // held past their posts' deadlines behind a try that may hang. Without a
    // deadline (a prune) the caller waits its turn.
    Status settle_late(Deadline until) {
        std::unique_lock lock(settling_, std::defer_lock);
        if (until == kNoDeadline) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return Error{ErrorKind::Unavailable, "the database is being reached by another writer"};
        }
        if (settled_) return {};
        if (std::chrono::steady_clock::now() < retry_at_) return Error{ErrorKind::Unavailable, settle_error_};
        auto c = endpoint_.connect(until);
        Status ready = c ? settle(std::move(*c)) : Status(c.error());
        if (ready) {
            if (settings_.notice) settings_.notice("the database is reachable; posts are taken");
            return {};
        }
        retry_at_ = std::chrono::steady_clock::now() + pg::kDownPause;
        if (ready.error().text != settle_error_ && settings_.notice) settings_.notice(ready.error().text);
        settle_error_ = ready.error().text;
        return Error{ErrorKind::Unavailable, settle_error_};
    }

    // A read-only look: the schema must be this site's, made by a site that ran.
    static Status check_readable(PGconn* c) {
        auto version = pg::schema_version(c);
        if (!version) return version.error();
        if (*version < kSchemaVersion)
            return Error{ErrorKind::NotFound,
                         "no feedback tables in this database (has the site run with this --db?)"};
        return {};
    }

    // The error scrubbed; a connection that went bad is not handed back.
    Error failed(Pool::Lease& lease, const Error& error) const {
        if (PQstatus(lease.get()) != CONNECTION_OK) lease.discard();
        return Error{error.kind, endpoint_.scrub(error.text)};
    }

    // A role that may only read would start, then refuse every post.
    static Status check_writable(PGconn* c) {
        auto may = single_value(c,
                                "SELECT has_table_privilege('feedback_message', 'INSERT')"
                                // One at a time: a list of privileges asks for any, not all.
                                " AND has_table_privilege('feedback_usage', 'SELECT')"
                                " AND has_table_privilege('feedback_usage', 'UPDATE')");
        if (!may) return may.error();
        if (*may != "t")
            return Error{ErrorKind::Invalid,
                         "the database role may not store posts: it needs INSERT on feedback_message and"
                         " SELECT and UPDATE on feedback_usage"};
        return {};
    }

    // Full asks that a commit survive a power cut: the site can ask for the
    // WAL flush, but only the server's own fsync makes it reach the disk.
    Status check_sync(PGconn* c) {
        if (settings_.sync != SyncMode::Full) return {};
        auto fsync = single_value(c, "SHOW fsync");
        if (!fsync) return fsync.error();
        if (*fsync != "on")
            return Error{ErrorKind::Invalid,
                         "the PostgreSQL server runs with fsync off, so commits would not survive a power cut"
                         " (sync mode full)"};
        return {};
    }

    // The stored size at the start; it is read only where there is a ceiling.
    Status report_usage(PGconn* c) {
        if (settings_.max_stored_bytes <= 0 || !settings_.stored) return {};
        PgResult r(PQexecPrepared(c, "qyx_usage", 0, nullptr, nullptr, nullptr, 1));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return error_of(c, r.get());
        settings_.stored(int64_at(r.get(), 0, 0));
        return {};
    }

    // Sets every ticket's result: Full for what would pass the ceiling, and
    // for the rest stored or refused together, as their one transaction went.
    // Waits for the server no longer than the last of the batch's posts does.
    void commit(const std::vector<Ticket*>& batch, int shard) {
        auto refuse_all = [&](const std::vector<Ticket*>& tickets, const std::string& why) {
            const Error refused{ErrorKind::Unavailable, endpoint_.scrub(why)};
            for (Ticket* t : tickets) t->result = refused;
        };
        Deadline until{};
        for (const Ticket* t : batch) until = std::max(until, t->deadline);
        if (!settled_) {
            if (auto ready = settle_late(until); !ready) return refuse_all(batch, ready.error().text);
        }
        auto lease = writing_.acquire(until);
        if (!lease) return refuse_all(batch, lease.error().text);
        PGconn* c = lease->get();

        std::int64_t used = 0;
        if (settings_.max_stored_bytes > 0) {
            auto x = pg::run_pipeline(c, {{"qyx_usage", {}}}, until);
            const PGresult* r = x.results[0].get();
            if (!x.synced || x.error || !r || PQntuples(r) != 1) {
                refuse_all(batch, "cannot read the stored size: " + (x.error ? x.error->text : "no answer"));
                if (!x.synced) lease->discard();
                return;
            }
            used = int64_at(r, 0, 0);
        }
        std::vector<Ticket*> taken;
        std::int64_t added = 0;
        for (Ticket* t : batch) {
            const std::int64_t size = message_bytes(t->message);
            if (settings_.max_stored_bytes > 0 && used + added + size > settings_.max_stored_bytes) {
                t->result = Error{ErrorKind::Full, "the storage ceiling is reached"};
                continue;
            }
            taken.push_back(t);
            added += size;
        }
        if (taken.empty()) return;

        if (pg::write_batch(*lease, endpoint_, taken, added, shard, until) && settings_.max_stored_bytes > 0 &&
            settings_.stored)
            settings_.stored(used + added);
    }

    const Endpoint endpoint_;
    const StoreSettings settings_;
    const OpenMode mode_;
    std::atomic<bool> settled_{false};  // the schema is this site's; posts may go in
    std::mutex settling_;
    std::chrono::steady_clock::time_point retry_at_{};  // under settling_
    std::string settle_error_;                           // under settling_
    Pool writing_;
    Pool reading_;
    GroupCommit committer_{kMaxBatch};  // last: its writers stop before the rest goes
};

}  // namespace

Result<std::unique_ptr<MessageStore>> open_pg_store(const std::string& uri, const StoreSettings& settings,
                                                    OpenMode mode) {
    auto store = std::make_unique<PgStore>(uri, settings, mode);
    if (auto started = store->start(); !started) return started.error();
    return std::unique_ptr<MessageStore>(std::move(store));
}

}  // namespace qyx::site

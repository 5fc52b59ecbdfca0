#include "site/store/pg/store.h"

#include <endian.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "site/store/group_commit.h"
#include "site/store/pg/backup.h"
#include "site/store/pg/connection.h"
#include "site/store/pg/pipeline.h"
#include "site/store/pg/pool.h"

namespace qyx::site {

namespace {

using pg::Connection;
using pg::Endpoint;
using pg::message_of;
using pg::Pool;
using PgResult = pg::QueryResult;

constexpr int kSchemaVersion = 1;

// Each entry brings the schema from version i to version i + 1. Names and
// bodies are bytea: GBK bytes come back as sent, whatever the database's
// encoding, and no byte can make the server refuse a batch. The stored size
// is kept in kUsageShards counter rows, updated in each batch's own
// transaction, so every instance sharing the database sees the same total; a
// batch adds to one row only, so two batches rarely wait on each other's lock.
constexpr const char* kMigrations[] = {
    "CREATE TABLE feedback_schema (version integer NOT NULL);"
    "INSERT INTO feedback_schema VALUES (0);"
    "CREATE TABLE feedback_message ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " received_ms bigint NOT NULL,"  // Unix time in milliseconds
    " peer bytea NOT NULL,"         // as told: it may come from a proxy's header
    " name bytea NOT NULL,"
    " body bytea NOT NULL);"
    "CREATE INDEX feedback_message_newest ON feedback_message (received_ms DESC, id DESC);"
    "CREATE TABLE feedback_usage (shard integer PRIMARY KEY, bytes bigint NOT NULL);"
    "INSERT INTO feedback_usage SELECT generate_series(0, 15), 0;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);
constexpr int kUsageShards = 16;

// Any one key: site instances starting together take turns at the schema.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(5170636461320564005)";

constexpr int kWriters = 2;  // one batch commits while the next one gathers
// Readers have connections of their own, so that a long read never holds up a
// post.
constexpr int kReaders = 2;
// Larger batches wait for the next transaction; this bounds how long the first
// post of a batch waits for the last.
constexpr std::size_t kMaxBatch = 256;

constexpr Oid kInt4 = 23, kInt8 = 20, kBytea = 17;
constexpr Oid kInt8Array = 1016, kByteaArray = 1001;

struct Statement {
    const char* name;
    const char* sql;
    std::vector<Oid> types;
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
     {kInt8, kInt8, kBytea, kBytea, kBytea}},
    {"qyx_read",
     "SELECT id, received_ms, peer, name, body FROM feedback_message WHERE received_ms >= $1"
     " ORDER BY received_ms DESC, id DESC LIMIT $2",
     {kInt8, kInt8}},
};

const std::vector<std::string> kTables = {"feedback_schema", "feedback_message", "feedback_usage"};

// Parameters and results travel in binary: no escaping, bytes as they are.
std::string be64(std::int64_t v) {
    const std::uint64_t u = htobe64(static_cast<std::uint64_t>(v));
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}
std::string be32(std::int32_t v) {
    const std::uint32_t u = htobe32(static_cast<std::uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}
std::int64_t int64_at(const PGresult* r, int row, int col) {
    std::uint64_t u = 0;
    if (PQgetlength(r, row, col) == sizeof u) std::memcpy(&u, PQgetvalue(r, row, col), sizeof u);
    return static_cast<std::int64_t>(be64toh(u));
}
std::string bytes_at(const PGresult* r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// A one-dimensional array without nulls in PostgreSQL's binary form.
class ArrayParam {
public:
    explicit ArrayParam(Oid element) {
        data_ = be32(1) + be32(0) + be32(static_cast<std::int32_t>(element)) + be32(0) + be32(1);
    }
    void add(const std::string& value) {
        data_ += be32(static_cast<std::int32_t>(value.size()));
        data_ += value;
        ++count_;
    }
    const std::string& finish() {
        const std::string n = be32(count_);
        data_.replace(12, 4, n);  // the dimension's length
        return data_;
    }

private:
    std::string data_;
    std::int32_t count_ = 0;
};

Error error_of(PGconn* c, const PGresult* r, ErrorKind kind = ErrorKind::Failed) {
    return Error{kind, r ? message_of(r) : message_of(c)};
}

Status exec(PGconn* c, const char* sql) {
    PgResult r(PQexec(c, sql));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    return error_of(c, r.get());
}

// The first value of a text-format query.
Result<std::string> single_value(PGconn* c, const char* sql) {
    PgResult r(PQexec(c, sql));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return error_of(c, r.get());
    if (PQntuples(r.get()) < 1) return std::string();
    return std::string(PQgetvalue(r.get(), 0, 0));
}

Status migrate_in_transaction(PGconn* c) {
    if (auto locked = exec(c, kSchemaLock); !locked) return locked;
    auto exists = single_value(c, "SELECT to_regclass('feedback_schema') IS NOT NULL");
    if (!exists) return exists.error();
    int version = 0;
    if (*exists == "t") {
        auto v = single_value(c, "SELECT max(version) FROM feedback_schema");
        if (!v) return v.error();
        version = std::atoi(v->c_str());
    }
    if (version > kSchemaVersion)
        return Error{ErrorKind::Invalid, "the database has feedback schema version " + std::to_string(version) +
                                             ", newer than this site knows (" + std::to_string(kSchemaVersion) +
                                             ")"};
    if (version == kSchemaVersion) return {};
    for (int v = version; v < kSchemaVersion; ++v) {
        if (auto step = exec(c, kMigrations[v]); !step) return step;
    }
    const std::string target = std::to_string(kSchemaVersion);
    const char* values[] = {target.c_str()};
    PgResult r(PQexecParams(c, "UPDATE feedback_schema SET version = $1::integer", 1, nullptr, values, nullptr,
                          nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return error_of(c, r.get());
    return {};
}

Status migrate(PGconn* c) {
    if (auto begun = exec(c, "BEGIN"); !begun) return begun;
    if (auto done = migrate_in_transaction(c); !done) {
        (void)exec(c, "ROLLBACK");
        return done;
    }
    return exec(c, "COMMIT");
}

// What every connection does before its first use.
Status prepare_session(PGconn* c) {
    // Whatever the server's default, a post is answered only once its commit
    // is on the server's disk (and on synchronous standbys where there are).
    if (auto set = exec(c, "SET synchronous_commit TO on"); !set) return set;
    for (const Statement& s : kStatements) {
        PgResult r(PQprepare(c, s.name, s.sql, static_cast<int>(s.types.size()), s.types.data()));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return error_of(c, r.get());
    }
    return {};
}

class PgStore final : public MessageStore {
public:
    PgStore(const std::string& uri, const StoreSettings& settings)
        : endpoint_(uri),
          settings_(settings),
          writing_(endpoint_, kWriters, prepare_session, settings_.notice),
          reading_(endpoint_, kReaders, prepare_session) {}

    // Connects, brings the schema up to date and starts the writers.
    Status start() {
        auto c = endpoint_.connect();
        if (!c) return c.error();
        Status ready = migrate(c->get());
        if (ready) ready = check_sync(c->get());
        if (ready) ready = prepare_session(c->get());
        if (!ready) return Error{ready.error().kind, endpoint_.scrub(ready.error().text)};
        writing_.add_idle(std::move(*c));
        std::random_device seed;
        const int first_shard = static_cast<int>(seed() % kUsageShards);
        committer_.start(kWriters, [this, first_shard](const std::vector<Ticket*>& batch, int writer) {
            commit(batch, (first_shard + writer) % kUsageShards);
        });
        return {};
    }

    ~PgStore() override { committer_.stop(); }

    using MessageStore::add;
    Status add(const NewMessage& message, Deadline deadline) override {
        auto added = committer_.add(message, deadline);
        if (added.result || added.result.error().kind != ErrorKind::Unknown || added.transaction == 0)
            return added.result;
        return outcome_of(message, added.transaction, added.result.error(), deadline);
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

    Status backup(const std::string& to) override { return pg::dump_tables(endpoint_, kTables, to); }

private:
    using Ticket = GroupCommit::Ticket;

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

    // After the connection was lost while `transaction` committed: asks the
    // server, on another connection, how it ended, until the deadline.
    Status outcome_of(const NewMessage& m, std::int64_t transaction, const Error& lost, Deadline deadline) {
        const std::string id = be64(transaction);
        const std::string received = be64(m.received_ms);
        const std::string unknown = "the connection was lost while transaction " + std::to_string(transaction) +
                                    " committed (" + lost.text + ")";
        std::string why = "no time was left to ask";
        for (;;) {
            if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline)
                return Error{ErrorKind::Unknown, unknown + "; its outcome is unknown: " + why};
            if (auto lease = reading_.acquire(deadline)) {
                auto x = pg::run_pipeline(lease->get(), {{"qyx_txid_status", {id, received, m.peer, m.name, m.body}}},
                                          deadline);
                if (!x.synced) lease->discard();
                const PGresult* r = x.results[0].get();
                if (x.synced && !x.error && r && PQntuples(r) == 1) {
                    const bool stored = PQgetlength(r, 0, 1) == 1 && PQgetvalue(r, 0, 1)[0] == 1;
                    if (stored) return {};
                    if (PQgetisnull(r, 0, 0))
                        return Error{ErrorKind::Unknown, unknown + "; the server no longer knows"};
                    const std::string status = bytes_at(r, 0, 0);
                    if (status != "in progress") return Error{ErrorKind::Unavailable, unknown + " and was rolled back"};
                    why = "still in progress";
                } else {
                    why = endpoint_.scrub(x.error ? x.error->text : "no answer");
                }
            } else {
                why = lease.error().text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Sets every ticket's result: Full for what would pass the ceiling, and
    // for the rest stored or refused together, as their one transaction went.
    // Waits for the server no longer than the last of the batch's posts does.
    void commit(const std::vector<Ticket*>& batch, int shard) {
        auto refuse_all = [&](const std::vector<Ticket*>& tickets, const std::string& why) {
            for (Ticket* t : tickets) t->result = Error{ErrorKind::Unavailable, endpoint_.scrub(why)};
        };
        Deadline until{};
        for (const Ticket* t : batch) until = std::max(until, t->deadline);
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

        auto x = insert(c, taken, added, shard, until);
        if (!x.synced) lease->discard();
        if (x.synced && !x.error) {
            for (Ticket* t : taken) t->result = {};
            return;
        }
        const std::string why = endpoint_.scrub(x.error ? x.error->text : "no answer");
        const PGresult* txid = x.results[0].get();
        // Without its number the transaction never began: the number leaves
        // the server before the insert runs, and what a server sent before
        // its connection closed arrives first. Only where this side gave up
        // waiting may the server still run what it was sent.
        if (x.synced || (!txid && (x.server_error || !x.timed_out))) {
            refuse_all(taken, std::to_string(taken.size()) + " posts not committed: " + why);
            return;
        }
        // Cut off while the transaction may have been committing: what the
        // server did is asked later, by its transaction's number when known.
        const std::int64_t transaction = txid && PQntuples(txid) == 1 ? int64_at(txid, 0, 0) : 0;
        for (Ticket* t : taken) {
            t->result = Error{ErrorKind::Unknown, why};
            t->transaction = transaction;
        }
    }

    // One implicit transaction and one round trip: the transaction's number
    // comes back before the rows go in, so that a commit cut off half way can
    // be asked about; the rows go in as arrays, and the stored size moves
    // with them.
    static pg::Exchange insert(PGconn* c, const std::vector<Ticket*>& taken, std::int64_t added, int shard,
                               Deadline until) {
        ArrayParam ms(kInt8), peers(kBytea), names(kBytea), bodies(kBytea);
        for (const Ticket* t : taken) {
            ms.add(be64(t->message.received_ms));
            peers.add(t->message.peer);
            names.add(t->message.name);
            bodies.add(t->message.body);
        }
        const std::string bytes = be64(added);
        const std::string row = be32(shard);
        const std::string& ms_array = ms.finish();
        const std::string& peer_array = peers.finish();
        const std::string& name_array = names.finish();
        const std::string& body_array = bodies.finish();
        return pg::run_pipeline(c,
                                {{"qyx_txid", {}, true},
                                 {"qyx_insert", {ms_array, peer_array, name_array, body_array, bytes, row}}},
                                until);
    }

    const Endpoint endpoint_;
    const StoreSettings settings_;
    Pool writing_;
    Pool reading_;
    GroupCommit committer_{kMaxBatch};  // last: its writers stop before the rest goes
};

}  // namespace

Result<std::unique_ptr<MessageStore>> open_pg_store(const std::string& uri,
                                                               const StoreSettings& settings) {
    auto store = std::make_unique<PgStore>(uri, settings);
    if (auto started = store->start(); !started) return started.error();
    return std::unique_ptr<MessageStore>(std::move(store));
}

}  // namespace qyx::site

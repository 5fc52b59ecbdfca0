#include "site/store/pg/batch.h"

#include <chrono>
#include <string>
#include <thread>

#include "site/store/pg/binary.h"
#include "site/store/pg/pipeline.h"

namespace qyx::site::pg {

namespace {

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

// One implicit transaction and one round trip: the transaction's number
// comes back before the rows go in, so that a commit cut off half way can
// be asked about; the rows go in as arrays, and the stored size moves
// with them.
Exchange insert(PGconn* c, const std::vector<GroupCommit::Ticket*>& taken, std::int64_t added, int shard,
                Deadline until) {
    ArrayParam ms(kInt8), peers(kBytea), names(kBytea), bodies(kBytea);
    for (const GroupCommit::Ticket* t : taken) {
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
    return run_pipeline(c,
                        {{"qyx_txid", {}, true},
                         {"qyx_insert", {ms_array, peer_array, name_array, body_array, bytes, row}}},
                        until);
}

}  // namespace

bool write_batch(Pool::Lease& lease, const Endpoint& endpoint, const std::vector<GroupCommit::Ticket*>& taken,
                 std::int64_t added, int shard, Deadline until) {
    auto x = insert(lease.get(), taken, added, shard, until);
    if (!x.synced) lease.discard();
    if (x.synced && !x.error) {
        for (GroupCommit::Ticket* t : taken) t->result = {};
        return true;
    }
    const std::string why = endpoint.scrub(x.error ? x.error->text : "no answer");
    const PGresult* txid = x.results[0].get();
    // Without its number the transaction never began: the number leaves
    // the server before the insert runs, and what a server sent before
    // its connection closed arrives first. Only where this side gave up
    // waiting may the server still run what it was sent.
    if (x.synced || (!txid && (x.server_error || !x.timed_out))) {
        const Error refused{ErrorKind::Unavailable, std::to_string(taken.size()) + " posts not committed: " + why};
        for (GroupCommit::Ticket* t : taken) t->result = refused;
        return false;
    }
    // Cut off while the transaction may have been committing: what the
    // server did is asked later, by its transaction's number when known.
    const std::int64_t transaction = txid && PQntuples(txid) == 1 ? int64_at(txid, 0, 0) : 0;
    for (GroupCommit::Ticket* t : taken) {
        t->result = Error{ErrorKind::Unknown, why};
        t->transaction = transaction;
    }
    return false;
}

Status outcome_of(Pool& reading, const Endpoint& endpoint, const NewMessage& m, std::int64_t transaction,
                  const Error& lost, Deadline deadline) {
    const std::string id = be64(transaction);
    const std::string received = be64(m.received_ms);
    const std::string unknown = "the connection was lost while transaction " + std::to_string(transaction) +
                                " committed (" + lost.text + ")";
    std::string why = "no time was left to ask";
    for (;;) {
        if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline)
            return Error{ErrorKind::Unknown, unknown + "; its outcome is unknown: " + why};
        if (auto lease = reading.acquire(deadline)) {
            auto x = run_pipeline(lease->get(), {{"qyx_txid_status", {id, received, m.peer, m.name, m.body}}},
                                  deadline);
            if (!x.synced) lease->discard();
            const PGresult* r = x.results[0].get();
            if (x.synced && !x.error && r && PQntuples(r) == 1) {
                const bool stored = PQgetlength(r, 0, 1) == 1 && PQgetvalue(r, 0, 1)[0] == 1;
                if (stored) return {};
                if (PQgetisnull(r, 0, 0)) return Error{ErrorKind::Unknown, unknown + "; the server no longer knows"};
                const std::string status = bytes_at(r, 0, 0);
                if (status != "in progress") return Error{ErrorKind::Unavailable, unknown + " and was rolled back"};
                why = "still in progress";
            } else {
                why = endpoint.scrub(x.error ? x.error->text : "no answer");
            }
        } else {
            why = lease.error().text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qyx::site::pg

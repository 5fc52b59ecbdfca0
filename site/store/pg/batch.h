#pragma once
// A batch of posts written as one transaction in one round trip, and, for a
// commit cut off half way, what became of a post: asked later by the
// transaction's number, on another connection.

#include <cstdint>
#include <vector>

#include "site/store/group_commit.h"
#include "site/store/pg/connection.h"
#include "site/store/pg/pool.h"

namespace qyx::site::pg {

// Writes `taken` (`added` bytes in all, counted on the usage row `shard`)
// through the prepared qyx_txid and qyx_insert, waiting for the server no
// longer than `until`, and sets each ticket's result: stored; Unavailable
// where the transaction surely did not commit; Unknown, with the
// transaction's number where it came back, where it may have. True when
// stored. The lease is discarded unless the exchange ended cleanly.
bool write_batch(Pool::Lease& lease, const Endpoint& endpoint, const std::vector<GroupCommit::Ticket*>& taken,
                 std::int64_t added, int shard, Deadline until);

// After the connection was lost while `transaction` committed `m`: asks the
// server through `reading` (qyx_txid_status) how it ended, until the
// deadline. Ok when the post's row is there, Unavailable when the
// transaction was rolled back, Unknown when that could not be learned.
Status outcome_of(Pool& reading, const Endpoint& endpoint, const NewMessage& m, std::int64_t transaction,
                  const Error& lost, Deadline deadline);

}  // namespace qyx::site::pg

#pragma once
// The maker's stats and prune on the shared database. They run seldom, so
// their statements are sent as they are instead of being prepared on every
// connection of every site instance.

#include <cstdint>
#include <vector>

#include "site/store/message_store.h"
#include "site/store/pg/connection.h"

namespace qyx::site::pg {

// The figures from one snapshot (a read-only repeatable-read transaction).
Result<StoreStats> read_stats(PGconn* c, const std::vector<std::int64_t>& bounds);

// MessageStore::prune on one connection; each batch's size is taken off the
// usage row `shard` in the batch's own statement. Errors are not scrubbed.
Result<std::int64_t> prune_before(PGconn* c, std::int64_t before_ms, bool dry_run, int shard);

}  // namespace qyx::site::pg

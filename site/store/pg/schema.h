#pragma once
// The site's tables in PostgreSQL: their version, the steps that make them or
// bring them up to date, and the check that what is there is the site's.

#include <libpq-fe.h>

#include "site/common/result.h"

namespace qyx::site::pg {

inline constexpr int kSchemaVersion = 1;
// Counter rows for the stored size (see the first migration).
inline constexpr int kUsageShards = 16;

// The stored schema's version, 0 when none of our tables is there. In a
// shared database other tables are normal and none of our business; but our
// tables without feedback_schema, or feedback_schema without the rest, are
// something else (or half removed): refused (Invalid), and left as they are.
// Reads only.
Result<int> schema_version(PGconn* c);

// Makes the schema or brings it up to date in one transaction, under an
// advisory lock so that instances starting together take turns; refuses a
// newer schema and one that is not the site's.
Status migrate(PGconn* c);

}  // namespace qyx::site::pg

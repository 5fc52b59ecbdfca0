#pragma once
// A copy of the feedback tables by PostgreSQL's own pg_dump, run without a
// shell. The password never reaches its command line (where ps shows it):
// it goes through a private password file.

#include <string>
#include <vector>

#include "site/store/pg/connection.h"

namespace qyx::site::pg {

// Dumps `tables` in pg_dump's custom format (pg_restore reads it) to `to`,
// through `to`.part; an existing `to` is kept (Exists) unless `replace`.
// The error is scrubbed of the password.
Status dump_tables(const Endpoint& endpoint, const std::vector<std::string>& tables, const std::string& to,
                   bool replace);

}  // namespace qyx::site::pg

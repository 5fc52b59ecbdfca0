#pragma once
// The feedback store in PostgreSQL, for several site instances that share one
// database. A few pooled connections; writer threads commit queued posts in
// batches, and a post is answered once its batch has committed. While the
// server is down posts are refused at once; the next batch reconnects.

#include <memory>
#include <string>

#include "site/store/message_store.h"

namespace qyx::site {

// `uri`: a libpq connection URI or key=value string; the password may come
// from it, from PGPASSFILE (~/.pgpass) or from a service file (PGSERVICE).
// Serve creates the schema, or brings an older one up to date, and refuses a
// newer one; a server down at the start is waited for (see PgStore::start).
// Read only checks the schema, in read-only sessions. No error text holds a
// password.
Result<std::unique_ptr<MessageStore>> open_pg_store(const std::string& uri, const StoreSettings& settings,
                                                    OpenMode mode = OpenMode::Serve);

}  // namespace qyx::site

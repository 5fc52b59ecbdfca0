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
// Creates the schema, or brings an older one up to date; refuses a newer one.
// No error text holds a password.
Result<std::unique_ptr<MessageStore>> open_pg_store(const std::string& uri, const StoreSettings& settings);

}  // namespace qyx::site

#include "site/message_store.h"
#include "site/sqlite_store.h"

#ifdef QYX_SITE_PG
#include "site/pg_store.h"
#endif

namespace qyx::site {

std::unique_ptr<MessageStore> open_store(const std::string& db, const StoreSettings& settings,
                                         std::string& error) {
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) {
#ifdef QYX_SITE_PG
        return open_pg_store(db, settings, error);
#else
        error = "this site was built without PostgreSQL support";
        return nullptr;
#endif
    }
    // Some other scheme: never taken for a file name; the URI may hold a password.
    if (db.find("://") != std::string::npos) {
        error = "unknown kind of database URI (postgresql:// or a SQLite file path)";
        return nullptr;
    }
    return SqliteStore::open(db, settings, error);
}

}  // namespace qyx::site

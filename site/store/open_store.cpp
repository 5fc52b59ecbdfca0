#include "site/store/message_store.h"
#include "site/store/sqlite/sqlite_store.h"

#ifdef QYX_SITE_PG
#include "site/store/pg/store.h"
#endif

namespace qyx::site {

bool is_database_uri(const std::string& db) {
    return db.rfind("file:", 0) == 0 || db.find("://") != std::string::npos;
}

Result<std::unique_ptr<MessageStore>> open_store(const std::string& db, const StoreSettings& settings,
                                                 OpenMode mode) {
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) {
#ifdef QYX_SITE_PG
        return open_pg_store(db, settings, mode);
#else
        return Error{ErrorKind::Invalid, "this site was built without PostgreSQL support"};
#endif
    }
    // Some other scheme: never taken for a file name; the URI may hold a password.
    // "file:" is SQLite's own: the URI goes to SQLite as it is.
    if (is_database_uri(db) && db.rfind("file:", 0) != 0)
        return Error{ErrorKind::Invalid,
                     "unknown kind of database URI (postgresql://, a SQLite file: URI or a SQLite file path)"};
    auto store = SqliteStore::open(db, settings, kBusyTimeout, mode);
    if (!store) return Error{store.error().kind, db + ": " + store.error().text};
    return std::unique_ptr<MessageStore>(std::move(*store));
}

}  // namespace qyx::site

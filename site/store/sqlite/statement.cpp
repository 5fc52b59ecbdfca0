/*
 * Prepares statements, copies blob columns into owned strings and runs SQL that returns no rows,
 * turning each SQLite failure into a store error that carries SQLite's own message.
 */
#include "site/store/sqlite/statement.h"

namespace qyx::site {

Result<Statement> Statement::prepare(sqlite3* db, const char* sql, bool persistent) {
    sqlite3_stmt* raw = nullptr;
    const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
    // A failed prepare may still leave a handle in raw, so it is finalized before the error is
    // returned.
    if (sqlite3_prepare_v3(db, sql, -1, flags, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return db_error(db);
    }
    return Statement(raw);
}

std::string Statement::column_bytes(int col) const {
    const void* p = sqlite3_column_blob(st_.get(), col);
    const int n = sqlite3_column_bytes(st_.get(), col);
    // A null blob pointer, from SQL NULL or a zero-length blob, gives an empty string.
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

Status exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
    Error error{ErrorKind::Failed, msg ? msg : sqlite3_errmsg(db)};
    sqlite3_free(msg);
    return error;
}

}  // namespace qyx::site

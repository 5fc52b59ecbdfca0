#pragma once
// RAII for SQLite's two handles: the connection and the prepared statement.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "site/common/result.h"

namespace qyx::site {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

struct BackupFinisher {
    void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
};
using Backup = std::unique_ptr<sqlite3_backup, BackupFinisher>;

// The connection's last error, as a store error of `kind`.
inline Error db_error(sqlite3* db, ErrorKind kind = ErrorKind::Failed) { return Error{kind, sqlite3_errmsg(db)}; }

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    static Result<Statement> prepare(sqlite3* db, const char* sql, bool persistent = false);

    sqlite3_stmt* get() const { return st_.get(); }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_.get()); }
    // Ready for the next use: reset and bindings cleared.
    void reset() {
        sqlite3_reset(st_.get());
        sqlite3_clear_bindings(st_.get());
    }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_.get(), i, v); }
    // The bytes must outlive the step.
    void bind_text(int i, const std::string& s) {
        sqlite3_bind_text(st_.get(), i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    void bind_blob(int i, const std::string& s) {
        sqlite3_bind_blob(st_.get(), i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }

    std::int64_t column_int(int col) const { return sqlite3_column_int64(st_.get(), col); }
    std::string column_bytes(int col) const;

private:
    explicit Statement(sqlite3_stmt* st) : st_(st) {}
    struct Finalizer {
        void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> st_;
};

// Runs SQL that returns no rows.
Status exec(sqlite3* db, const char* sql);

// Ends a transaction that failed; a failure here adds nothing to the first.
inline void rollback(sqlite3* db) { (void)exec(db, "ROLLBACK"); }

}  // namespace qyx::site

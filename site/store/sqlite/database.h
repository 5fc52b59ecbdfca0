#pragma once
// The feedback database file: opened for writing or for reading only, and
// its schema.

#include <chrono>
#include <string>

#include "site/store/message_store.h"
#include "site/store/sqlite/statement.h"

namespace qyx::site {

// 2: the running total of stored bytes kept in the database (usage), so that
// every connection, a prune's among them, moves the one the ceiling is held to.
inline constexpr int kSchemaVersion = 2;

// How long a connection waits for another one's lock before it gives up.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when asked) the database, switches on WAL and the busy
// timeout and brings the schema to the current version. Refuses, untouched, a
// schema newer than this site knows and a file that holds tables of something
// else. `path` may be a "file:" URI.
Result<Database> open_database(const std::string& path, bool create, SyncMode sync,
                               std::chrono::milliseconds busy_timeout = kBusyTimeout);

// Opens the database for reading only: nothing is written, not even the WAL
// index where the folder is read-only (see the .cpp).
Result<Database> open_read_only(const std::string& path, std::chrono::milliseconds busy_timeout = kBusyTimeout);

// The file's schema version, once it is known to be ours (see the .cpp); 0
// for a fresh file.
Result<int> our_version(sqlite3* db);

}  // namespace qyx::site

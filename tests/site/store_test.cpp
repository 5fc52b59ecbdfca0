// The database: its versioned schema, and the maker's listing of it.

#include <gtest/gtest.h>

#include <filesystem>

#include "site/cli/listing.h"
#include "site/store/sqlite/sqlite_store.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using testing::AddResult;
using testing::outcome;
using testing::ScratchDir;
using testing::take;

std::string pragma(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// What is SQLite's own; the rows it keeps are held to the store behaviours.
TEST(FeedbackStore, CreatesAVersionedSchemaInWalMode) {
    ScratchDir dir;
    const std::string path = dir.file("f.db");
    std::string error;
    ASSERT_TRUE(take(SqliteStore::open(path, StoreSettings{}), error)) << error;
    Database db = take(open_database(path, false, SyncMode::Normal), error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(pragma(db.get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma(db.get(), "PRAGMA user_version"), std::to_string(kSchemaVersion));
}

// A database of the first schema, as sites before the stored size was kept in
// the database left it: the size is summed once when it is brought up to date.
void make_first_schema(const std::string& path) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    Database db(raw);
    // Two rows: a 400-byte zero body with a 2-byte name, and a 4-byte body with an empty name, 406
    // bytes in all; user_version 1 marks the first schema.
    const Status made = exec(raw,
         "CREATE TABLE message (id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, peer TEXT NOT NULL,"
         " name BLOB NOT NULL, body BLOB NOT NULL);"
         "INSERT INTO message (received_at, peer, name, body) VALUES"
         " (1000, '127.0.0.1', x'BAC3', zeroblob(400)), (2000, '127.0.0.1', x'', x'41424344');"
         "PRAGMA user_version = 1");
    ASSERT_TRUE(made.ok()) << made.error().text;
}

TEST(FeedbackStore, MigratesTheFirstSchemaSummingTheStoredSizeOnce) {
    ScratchDir dir;
    const std::string path = dir.file("f.db");
    make_first_schema(path);
    std::string error;
    // A ceiling of 416 leaves 10 bytes over the 406 summed during migration.
    auto store = take(SqliteStore::open(path, StoreSettings{SyncMode::Normal, 416, {}}), error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(take(store->stats({}), error).stored_bytes, 406) << error;
    // 11 bytes would bring the total to 417, past 416, while 10 bytes reaches exactly 416 and is
    // stored.
    EXPECT_EQ(outcome(store->add({3000, "127.0.0.1", "", std::string(11, 'x')})), AddResult::Full);
    EXPECT_EQ(outcome(store->add({3000, "127.0.0.1", "", std::string(10, 'x')})), AddResult::Stored);
    EXPECT_EQ(testing::read_stored(path).size(), 3u);
    Database db = take(open_database(path, false, SyncMode::Normal), error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(pragma(db.get(), "PRAGMA user_version"), "2");
    // The usage table holds the running total, 406 + 10 = 416, and user_version is now 2.
    EXPECT_EQ(pragma(db.get(), "SELECT bytes FROM usage"), "416");
}

// Reading never migrates: the first schema is read as it stands, its size
// summed from the rows, and the file keeps every byte.
TEST(FeedbackStore, AReadOnlyOpenReadsTheFirstSchemaWithoutMigratingIt) {
    ScratchDir dir;
    const std::string path = dir.file("f.db");
    make_first_schema(path);
    const std::string bytes = testing::read_file(path);
    std::string error;
    // Read mode must neither migrate nor write, which the byte comparison at the end checks.
    auto store = take(SqliteStore::open(path, {}, kBusyTimeout, OpenMode::Read), error);
    ASSERT_TRUE(store) << error;
    const StoreStats stats = take(store->stats({0, 1500, 5000}), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(stats.messages, 2);
    EXPECT_EQ(stats.stored_bytes, 406);
    // Bounds 0, 1500 and 5000 make two spans, holding the rows at 1000 and 2000.
    EXPECT_EQ(stats.per_span, (std::vector<std::int64_t>{1, 1}));
    int rows = 0;
    EXPECT_TRUE(store->read({}, [&](const StoredMessage&) { ++rows; }).ok());
    EXPECT_EQ(rows, 2);
    // A dry-run prune only counts, so it works read-only: one row falls before 1500.
    EXPECT_EQ(take(store->prune(1500, true), error), 1) << error;
    EXPECT_FALSE(store->prune(1500, false).ok());  // deleting is not reading
    store.reset();
    EXPECT_TRUE(testing::read_file(path) == bytes);
}

// Our version number without our tables is someone else's file.
TEST(FeedbackStore, TheSecondVersionWithoutItsUsageTableIsRefused) {
    ScratchDir dir;
    const std::string path = dir.file("f.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        Database db(raw);
        // Version 2 with only a message table and no usage table.
        ASSERT_TRUE(exec(raw, "CREATE TABLE message (id INTEGER PRIMARY KEY); PRAGMA user_version = 2").ok());
    }
    const std::string bytes = testing::read_file(path);
    for (OpenMode mode : {OpenMode::Serve, OpenMode::Read}) {
        std::string error;
        EXPECT_FALSE(take(SqliteStore::open(path, {}, kBusyTimeout, mode), error));
        EXPECT_NE(error.find("no usage table"), std::string::npos) << error;
    }
    EXPECT_TRUE(testing::read_file(path) == bytes);
}

TEST(FeedbackStore, AReadOnlyOpenDoesNotCreate) {
    ScratchDir dir;
    std::string error;
    EXPECT_FALSE(take(open_database(dir.file("missing.db"), false, SyncMode::Normal), error));
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(FeedbackListing, ShowsGbkAsUtf8AndKeepsControlCharactersAwayFromTheTerminal) {
    std::vector<StoredMessage> rows = {
        {2, 1700000000000, "127.0.0.1", "\xBA\xC3", "line one\r\nline two"},
        {1, 1700000000000, "127.0.0.1", "", "\x1B]0;pwned\x07 \xFF"},
    };
    // Rows are given with id 2 first, and #2 must be listed before #1.
    const std::string text = format_messages(rows);
    EXPECT_NE(text.find("#2 "), std::string::npos);
    EXPECT_LT(text.find("#2 "), text.find("#1 "));
    EXPECT_NE(text.find("  好\n    line one\n    line two\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(no name)"), std::string::npos);
    EXPECT_EQ(text.find('\x1B'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    // The escape and bell bytes, and the trailing 0xFF byte, each become the replacement
    // character.
    EXPECT_NE(text.find("\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD \xEF\xBF\xBD"), std::string::npos) << text;
    // An empty list prints a fixed message instead of nothing.
    EXPECT_EQ(format_messages({}), "no messages yet\n");
}

}  // namespace
}  // namespace qyx::site

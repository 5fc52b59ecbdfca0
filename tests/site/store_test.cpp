// The database: its versioned schema, and the maker's listing of it.

#include <gtest/gtest.h>

#include <filesystem>

#include "site/cli/listing.h"
#include "site/store/sqlite/sqlite_store.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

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
    const std::string text = format_messages(rows);
    EXPECT_NE(text.find("#2 "), std::string::npos);
    EXPECT_LT(text.find("#2 "), text.find("#1 "));
    EXPECT_NE(text.find("  好\n    line one\n    line two\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(no name)"), std::string::npos);
    EXPECT_EQ(text.find('\x1B'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_NE(text.find("\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD \xEF\xBF\xBD"), std::string::npos) << text;
    EXPECT_EQ(format_messages({}), "no messages yet\n");
}

}  // namespace
}  // namespace qyx::site

#include "site/store/pg/schema.h"

#include "site/store/pg/connection.h"

#include <cstdlib>
#include <iterator>

namespace qyx::site::pg {

namespace {

// Each entry brings the schema from version i to version i + 1. Names and
// bodies are bytea: GBK bytes come back as sent, whatever the database's
// encoding, and no byte can make the server refuse a batch. The stored size
// is kept in kUsageShards counter rows, updated in each batch's own
// transaction, so every instance sharing the database sees the same total; a
// batch adds to one row only, so two batches rarely wait on each other's lock.
constexpr const char* kMigrations[] = {
    "CREATE TABLE feedback_schema (version integer NOT NULL);"
    "INSERT INTO feedback_schema VALUES (0);"
    "CREATE TABLE feedback_message ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " received_ms bigint NOT NULL,"  // Unix time in milliseconds
    " peer bytea NOT NULL,"         // as told: it may come from a proxy's header
    " name bytea NOT NULL,"
    " body bytea NOT NULL);"
    "CREATE INDEX feedback_message_newest ON feedback_message (received_ms DESC, id DESC);"
    "CREATE TABLE feedback_usage (shard integer PRIMARY KEY, bytes bigint NOT NULL);"
    "INSERT INTO feedback_usage SELECT generate_series(0, 15), 0;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Any one key: site instances starting together take turns at the schema.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(5170636461320564005)";

// Inside the caller's transaction, under the lock.
Status migrate_in_transaction(PGconn* c) {
    if (auto locked = exec(c, kSchemaLock); !locked) return locked;
    auto version = schema_version(c);
    if (!version) return version.error();
    if (*version == kSchemaVersion) return {};
    for (int v = *version; v < kSchemaVersion; ++v) {
        if (auto step = exec(c, kMigrations[v]); !step) return step;
    }
    const std::string target = std::to_string(kSchemaVersion);
    const char* values[] = {target.c_str()};
    QueryResult r(PQexecParams(c, "UPDATE feedback_schema SET version = $1::integer", 1, nullptr, values, nullptr,
                          nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return error_of(c, r.get());
    return {};
}

}  // namespace

Result<int> schema_version(PGconn* c) {
    auto present = single_value(c,
                                "SELECT (to_regclass('feedback_schema') IS NOT NULL)::int::text"
                                " || (to_regclass('feedback_message') IS NOT NULL)::int::text"
                                " || (to_regclass('feedback_usage') IS NOT NULL)::int::text");
    if (!present) return present.error();
    if (*present == "000") return 0;
    if (present->front() == '0')
        return Error{ErrorKind::Invalid, "the database has tables named like the site's (feedback_message or"
                                         " feedback_usage) but no feedback_schema: they are not the site's;"
                                         " left as they are"};
    auto v = single_value(c, "SELECT max(version) FROM feedback_schema");
    if (!v) return v.error();
    const int version = std::atoi(v->c_str());
    if (version > kSchemaVersion)
        return Error{ErrorKind::Invalid, "the database has feedback schema version " + std::to_string(version) +
                                             ", newer than this site knows (" + std::to_string(kSchemaVersion) +
                                             ")"};
    if (version >= 1 && *present != "111") {
        const std::string missing = present->at(1) == '0' ? "feedback_message" : "feedback_usage";
        return Error{ErrorKind::Invalid,
                     "the feedback schema in the database is incomplete (" + missing + " is missing); left as it is"};
    }
    return version;
}

Status migrate(PGconn* c) {
    if (auto begun = exec(c, "BEGIN"); !begun) return begun;
    if (auto done = migrate_in_transaction(c); !done) {
        (void)exec(c, "ROLLBACK");
        return done;
    }
    return exec(c, "COMMIT");
}


}  // namespace qyx::site::pg

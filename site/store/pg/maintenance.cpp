/*
 * Reads the store's figures and prunes old messages with plain parameterized SQL, not prepared
 * statements. Both go through one_row, which sends bigint parameters as text and parses the
 * columns of the single answer row back into int64 values. read_stats wraps the totals and the
 * per-span counts in one read-only repeatable-read transaction, so they all come from the same
 * snapshot. prune_before either only counts (dry run) or deletes in batches until a batch finds
 * nothing.
 */
#include "site/store/pg/maintenance.h"

#include <charconv>
#include <cstring>
#include <string>

namespace qyx::site::pg {

namespace {

// The bigint values of a query's one row, parameters and results as text.
Result<std::vector<std::int64_t>> one_row(PGconn* c, const char* sql, const std::vector<std::int64_t>& params) {
    std::vector<std::string> texts;
    for (std::int64_t p : params) texts.push_back(std::to_string(p));
    std::vector<const char*> values;
    for (const std::string& t : texts) values.push_back(t.c_str());
    QueryResult r(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    // Zero rows, or more than one, count as a failure and are reported through error_of, just like
    // a failed query.
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return error_of(c, r.get());
    std::vector<std::int64_t> row;
    for (int col = 0; col < PQnfields(r.get()); ++col) {
        const char* text = PQgetvalue(r.get(), 0, col);
        const char* end = text + std::strlen(text);
        std::int64_t v = 0;
        // A NULL comes back from libpq as an empty string, and from_chars then leaves ptr equal to
        // end, so only the null check catches it; trailing text such as "12a" stops ptr short of
        // end.
        if (PQgetisnull(r.get(), 0, col) || std::from_chars(text, end, v).ptr != end)
            return Error{ErrorKind::Failed, std::string("not a number in the answer to: ") + sql};
        row.push_back(v);
    }
    return row;
}

Result<StoreStats> stats_in_transaction(PGconn* c, const std::vector<std::int64_t>& bounds) {
    auto totals = one_row(c,
                          "SELECT (SELECT coalesce(sum(bytes), 0) FROM feedback_usage), count(*),"
                          " coalesce(min(received_ms), 0), coalesce(max(received_ms), 0) FROM feedback_message",
                          {});
    if (!totals) return totals.error();
    // The query lists bytes first and the count second; StoreStats takes them as count, bytes,
    // oldest, newest, hence the indexes 1, 0, 2, 3.
    StoreStats stats{(*totals)[1], (*totals)[0], (*totals)[2], (*totals)[3], {}};
    // The bounds are edges of half-open spans: {0, 100, 200} counts [0, 100) and [100, 200), and
    // fewer than two bounds give no spans; writing i + 1 < size avoids unsigned underflow when
    // bounds is empty.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        // Along the index on the received time.
        auto n = one_row(c, "SELECT count(*) FROM feedback_message WHERE received_ms >= $1 AND received_ms < $2",
                         {bounds[i], bounds[i + 1]});
        if (!n) return n.error();
        stats.per_span.push_back((*n)[0]);
    }
    return stats;
}

}  // namespace

Result<StoreStats> read_stats(PGconn* c, const std::vector<std::int64_t>& bounds) {
    if (auto begun = exec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !begun) return begun.error();
    auto stats = stats_in_transaction(c, bounds);
    // After a failure, a failed ROLLBACK is ignored and the first error is returned; after
    // success, a failed COMMIT replaces the stats with its error.
    if (auto ended = exec(c, stats ? "COMMIT" : "ROLLBACK"); !ended && stats) return ended.error();
    return stats;
}

Result<std::int64_t> prune_before(PGconn* c, std::int64_t before_ms, bool dry_run, int shard) {
    if (dry_run) {
        // The dry run deletes nothing and leaves the usage rows untouched.
        auto n = one_row(c, "SELECT count(*) FROM feedback_message WHERE received_ms < $1", {before_ms});
        if (!n) return n.error();
        return (*n)[0];
    }
    // One statement, so one transaction: a batch goes and its size leaves the
    // running total together. The oldest first, along the index.
    constexpr const char* kBatch =
        "WITH gone AS (DELETE FROM feedback_message WHERE id IN (SELECT id FROM feedback_message"
        " WHERE received_ms < $1 ORDER BY received_ms, id LIMIT $2)"
        " RETURNING octet_length(name) + octet_length(body) AS size),"
        " counted AS (UPDATE feedback_usage SET bytes = bytes - (SELECT coalesce(sum(size), 0) FROM gone)"
        " WHERE shard = $3)"
        " SELECT count(*) FROM gone";
    std::int64_t deleted = 0;
    for (;;) {
        auto n = one_row(c, kBatch, {before_ms, kPruneBatch, shard});
        if (!n) return n.error();
        // A short batch may only mean that a prune beside this one took rows
        // first: done when one finds nothing.
        if ((*n)[0] == 0) return deleted;
        // For example, batches of 500, 500 and 40 rows followed by one of 0 return 1040.
        deleted += (*n)[0];
    }
}

}  // namespace qyx::site::pg

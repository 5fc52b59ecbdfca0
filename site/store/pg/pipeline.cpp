/*
 * Sends every step as a prepared statement in pipeline mode, queues one sync, then flushes and
 * reads in a single loop. Whenever libpq would block, the loop polls the socket against the
 * deadline. Each null from PQgetResult ends one step's results and moves the step index on, so
 * results land in their step's slot. The first error is kept. The exchange ends on the sync, a
 * timeout or a lost connection, and only the sync path switches pipeline and non-blocking mode
 * back off.
 */
#include "site/store/pg/pipeline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qyx::site::pg {

namespace {

// What poll takes: -1 for no deadline, else the milliseconds left, rounded up.
int poll_timeout(Deadline until) {
    if (until == kNoDeadline) return -1;
    using namespace std::chrono;
    // Adding 1 ms before truncation rounds up, so 0.4 ms left gives 1 rather than 0; a deadline
    // already past clamps to 0, so poll only checks.
    const auto left = duration_cast<milliseconds>(until - steady_clock::now() + milliseconds(1)).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

Exchange run_pipeline(PGconn* c, const std::vector<Step>& steps, Deadline until) {
    Exchange x;
    x.results.resize(steps.size());
    // Keeps only the first error and moves the exchange out, so it is only ever used in a return.
    auto fail = [&x](std::string why) {
        if (!x.error) x.error = Error{ErrorKind::Unavailable, std::move(why)};
        return std::move(x);
    };
    // Non-blocking, so that a full socket buffer cannot hold the send either.
    if (PQsetnonblocking(c, 1) != 0 || PQenterPipelineMode(c) != 1) return fail(message_of(c));
    for (const Step& s : steps) {
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        for (std::string_view p : s.params) {
            values.push_back(p.data());
            lengths.push_back(static_cast<int>(p.size()));
            // Format 1 is binary, so the lengths are what delimit each value; it needs no
            // terminating NUL.
            formats.push_back(1);
        }
        // The final 1 asks for results in binary form.
        if (PQsendQueryPrepared(c, s.statement, static_cast<int>(values.size()), values.data(), lengths.data(),
                                formats.data(), 1) != 1)
            return fail(message_of(c));
        if (s.flush_after && PQsendFlushRequest(c) != 1) return fail(message_of(c));
    }
    if (PQpipelineSync(c) != 1) return fail(message_of(c));

    std::size_t step = 0;
    for (;;) {
        const int flushed = PQflush(c);  // 1: more to send
        if (flushed < 0) return fail(message_of(c));
        if (flushed == 1 || PQisBusy(c)) {
            // The socket is always watched for input, and for writability only while libpq still
            // has output pending.
            pollfd p{PQsocket(c), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
            const int ready = poll(&p, 1, poll_timeout(until));
            if (ready == 0) {
                x.timed_out = true;
                return fail("the database did not answer in time");
            }
            // On EINTR the loop polls again, with the time left worked out afresh.
            if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
            if (ready > 0 && PQconsumeInput(c) != 1) return fail(message_of(c));
            continue;
        }
        QueryResult r(PQgetResult(c));
        if (!r) {  // the end of one step's results
            if (PQstatus(c) != CONNECTION_OK) return fail(message_of(c));
            ++step;
            continue;
        }
        switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
            x.synced = true;
            // If either mode switch fails, synced stays false, so the caller discards the
            // connection.
            if (PQexitPipelineMode(c) != 1 || PQsetnonblocking(c, 0) != 0) x.synced = false;
            return x;
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
            if (step < x.results.size()) x.results[step] = std::move(r);
            break;
        // The step's slot stays null.
        case PGRES_PIPELINE_ABORTED:  // skipped after an earlier error
            break;
        default:
            if (!x.error) {
                x.error = Error{ErrorKind::Failed, message_of(r.get())};
                // A SQLSTATE field marks an error raised by the server rather than by libpq.
                x.server_error = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) != nullptr;
            }
            // While the connection holds, reading goes on up to the sync, past the aborted results
            // of the steps that follow.
            if (PQstatus(c) != CONNECTION_OK) return x;
        }
    }
}

}  // namespace qyx::site::pg

#pragma once
// Prepared statements sent to the server together, in one round trip, and
// their replies read with a time bound: a server that has stopped answering
// (paused, or cut off without a close) never holds a thread past its deadline.
// The statements up to the sync are one implicit transaction.

#include <optional>
#include <string_view>
#include <vector>

#include "site/store/message_store.h"
#include "site/store/pg/connection.h"

namespace qyx::site::pg {

struct Step {
    const char* statement;                // a prepared statement's name
    std::vector<std::string_view> params;  // in binary form
    bool flush_after = false;             // its result leaves the server before the next step runs
};

struct Exchange {
    std::vector<QueryResult> results;  // by step: its rows or command result; null where none came
    std::optional<Error> error;        // the first one
    bool server_error = false;         // the server said it (the connection may be gone all the same)
    bool synced = false;               // the sync came back: the transaction is over, as the results say
    bool timed_out = false;            // this side gave up; the server may still run what it was sent
};

// Results in binary form. Unless the exchange synced, the connection is in no
// state to be used again and should be discarded.
Exchange run_pipeline(PGconn* c, const std::vector<Step>& steps, Deadline until);

}  // namespace qyx::site::pg

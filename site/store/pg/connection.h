#pragma once
// libpq handles as RAII types, and where connections come from. Nothing here
// puts a password into a text it builds: every libpq message passes scrub().

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "site/common/result.h"
#include "site/store/message_store.h"

namespace qyx::site::pg {

struct ConnectionCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using QueryResult = std::unique_ptr<PGresult, ResultClearer>;

// How long one connection attempt may take before the server counts as down.
inline constexpr std::chrono::seconds kConnectTimeout{3};

// One database named by a libpq URI or key=value string. libpq reads the rest
// of the credentials itself: PGPASSFILE (~/.pgpass), PGSERVICE and its file.
class Endpoint {
public:
    // Told the server's notices (severity and primary message, scrubbed), one
    // line each, on the thread that used the connection.
    using Notice = std::function<void(const std::string&)>;

    // Every connection's notices go to `notice` (none: libpq's default, stderr);
    // the endpoint must outlive its connections.
    explicit Endpoint(std::string uri, Notice notice = {});

    // Unavailable (scrubbed) when the server cannot be reached (now), each
    // host within its connect timeout and all by `until`; Invalid when it
    // refused these credentials or has no such database.
    Result<Connection> connect(Deadline until = kNoDeadline) const;

    // `text` with every password the URI holds blotted out.
    std::string scrub(std::string text) const;

    // The connection parameters without the password, as a key=value string a
    // command line may show, and the password apart (empty when the URI has
    // none). An error when libpq cannot read the URI.
    struct Credentials {
        std::string conninfo;
        std::string password;
    };
    Result<Credentials> split_password() const;

private:
    static void on_notice(void* self, const PGresult* r);
    static std::chrono::seconds connect_timeout(PGconn* c);
    Error connect_error(PGconn* c) const;

    std::string uri_;
    std::vector<std::string> secrets_;
    Notice notice_;
};

// libpq's message for the connection, or a result's severity and primary
// message, on one line.
std::string message_of(const PGconn* c);
std::string message_of(const PGresult* r);
// A message on one line.
std::string flatten(const std::string& text);
// A value for a key=value connection string: quoted, with ' and \ escaped.
std::string quote_value(const std::string& v);

// The error of a result, or else of the connection.
Error error_of(PGconn* c, const PGresult* r, ErrorKind kind = ErrorKind::Failed);
// Runs SQL whose rows, if any, are not wanted.
Status exec(PGconn* c, const char* sql);
// The first value of a text-format query; empty when there is no row.
Result<std::string> single_value(PGconn* c, const char* sql);

}  // namespace qyx::site::pg

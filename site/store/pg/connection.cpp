#include "site/store/pg/connection.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qyx::site::pg {

namespace {

struct OptionsFreer {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFreer>;

std::string trim_newline(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Every spelling of a password the text may carry, found without trusting
// libpq to parse it (a malformed URI is exactly when a message may quote it).
std::vector<std::string> find_secrets(const std::string& uri) {
    std::vector<std::string> found;
    auto keep = [&found](std::string_view s) {
        if (!s.empty()) {
            found.emplace_back(s);
            found.push_back(percent_decode(s));
        }
    };
    // postgresql://user:password@host...: the userinfo ends at the last '@'
    // before the path, or, for a password holding a raw '@' or '/', any '@'.
    const std::size_t scheme = uri.find("://");
    if (scheme != std::string::npos) {
        const std::string_view rest = std::string_view(uri).substr(scheme + 3);
        for (std::size_t at : {rest.find('@'), rest.rfind('@')}) {
            if (at == std::string_view::npos) continue;
            const std::string_view userinfo = rest.substr(0, at);
            const std::size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos) keep(userinfo.substr(colon + 1));
        }
    }
    // ?password=... in a URI, password=... or password='...' in key=value form.
    for (std::size_t pos = uri.find("password="); pos != std::string::npos;
         pos = uri.find("password=", pos + 1)) {
        std::size_t start = pos + 9;
        std::size_t end = start;
        if (start < uri.size() && uri[start] == '\'') {
            end = uri.find('\'', ++start);
        } else {
            end = uri.find_first_of("& \t", start);
        }
        if (end == std::string::npos) end = uri.size();
        keep(std::string_view(uri).substr(start, end - start));
    }
    char* parse_error = nullptr;
    Options options(PQconninfoParse(uri.c_str(), &parse_error));
    PQfreemem(parse_error);  // may quote the URI: never shown
    if (options) {
        for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
            if (std::string_view(o->keyword) == "password" && o->val) keep(o->val);
        }
    }
    // Longest first, so that a password holding a shorter one is blotted whole.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace

std::string quote_value(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

Endpoint::Endpoint(std::string uri, Notice notice)
    : uri_(std::move(uri)), secrets_(find_secrets(uri_)), notice_(std::move(notice)) {}

void Endpoint::on_notice(void* self, const PGresult* r) {
    const auto* e = static_cast<const Endpoint*>(self);
    e->notice_(e->scrub(flatten(message_of(r))));
}

Result<Connection> Endpoint::connect(Deadline until) const {
    // The URI comes last so that its own settings win over these defaults.
    const std::string timeout = std::to_string(kConnectTimeout.count());
    // Over TCP, a server that vanished without closing is noticed within
    // about half a minute instead of the system's hours.
    const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "tcp_user_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "10", "5", "3", "30000", "qianyuxia-site", uri_.c_str(), nullptr};
    Connection c(PQconnectStartParams(keywords, values, 1));
    if (!c) return Error{ErrorKind::Failed, "out of memory"};
    // Verbose messages carry the SQLSTATE, which tells a server that is not
    // there from one that turns these credentials or this database away.
    PQsetErrorVerbosity(c.get(), PQERRORS_VERBOSE);
    const std::chrono::seconds per_attempt = connect_timeout(c.get());
    int socket = -1;
    auto deadline = std::chrono::steady_clock::now();
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    // Polled, so that a server that accepts and then says nothing (a hung
    // one) holds the caller no longer than its deadline either.
    while (PQstatus(c.get()) != CONNECTION_BAD && polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
        if (PQsocket(c.get()) != socket) {  // each host or retry has its own time, as in libpq
            socket = PQsocket(c.get());
            deadline = std::chrono::steady_clock::now() + per_attempt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return Error{ErrorKind::Unavailable, "cannot connect to PostgreSQL: no answer in time"};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, until) - now);
        if (now >= deadline)
            return Error{ErrorKind::Unavailable, scrub(std::string("cannot connect to PostgreSQL at ") +
                                                       PQhost(c.get()) + " port " + PQport(c.get()) +
                                                       ": timeout expired")};
        pollfd p{socket, static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return Error{ErrorKind::Unavailable, scrub("cannot connect to PostgreSQL: poll failed")};
        if (ready > 0) polled = PQconnectPoll(c.get());
    }
    if (PQstatus(c.get()) != CONNECTION_OK) return connect_error(c.get());
    PQsetErrorVerbosity(c.get(), PQERRORS_DEFAULT);
    // The receiver, not the processor: it sees the fields, so a DETAIL stays out of the log.
    if (notice_) PQsetNoticeReceiver(c.get(), &Endpoint::on_notice, const_cast<Endpoint*>(this));
    return c;
}

std::chrono::seconds Endpoint::connect_timeout(PGconn* c) {
    Options options(PQconninfo(c));
    for (PQconninfoOption* o = options ? options.get() : nullptr; o && o->keyword; ++o) {
        if (std::string_view(o->keyword) == "connect_timeout" && o->val && std::atoi(o->val) > 0)
            return std::chrono::seconds(std::max(2, std::atoi(o->val)));  // libpq's floor
    }
    return std::chrono::hours(24);  // none: libpq waits for the system's own timeout too
}

// Unavailable when the server may take us later (not there, starting, too
// busy); Invalid when it said that these credentials or this database will
// not do: a wrong password, an unknown role, no such database.
Error Endpoint::connect_error(PGconn* c) const {
    std::string text = PQerrorMessage(c);
    std::string state;
    // The last attempt's "FATAL:  28P01: message" (severity, SQLSTATE, message).
    const std::size_t fatal = text.rfind("FATAL:  ");
    if (fatal != std::string::npos && fatal + 15 <= text.size() && text.compare(fatal + 13, 2, ": ") == 0) {
        state = text.substr(fatal + 8, 5);
        if (std::all_of(state.begin(), state.end(), [](unsigned char ch) { return std::isalnum(ch); })) {
            text.erase(fatal + 8, 7);
        } else {
            state.clear();
        }
    }
    // Where in the server's source it was said is of no use to the reader.
    for (std::size_t at = text.find("LOCATION:"); at != std::string::npos; at = text.find("LOCATION:", at)) {
        const std::size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    const std::string said = scrub("cannot connect to PostgreSQL: " + flatten(text));
    // Without a SQLSTATE the server said nothing: libpq's own messages tell an
    // attempt that found no server (the site runs in the C locale, so they are
    // untranslated) from a setting libpq refused before trying.
    auto says = [&text](const char* what) { return text.find(what) != std::string::npos; };
    auto in_class = [&state](const char* cls) { return state.rfind(cls, 0) == 0; };
    const bool transient =
        state.empty() ? !PQconnectionNeedsPassword(c) &&
                            (says("connection to server") || says("could not translate host name"))
                      : in_class("08") || in_class("53") || in_class("57") || in_class("58");
    return Error{transient ? ErrorKind::Unavailable : ErrorKind::Invalid, said};
}

std::string Endpoint::scrub(std::string text) const {
    for (const std::string& secret : secrets_) {
        for (std::size_t pos = text.find(secret); pos != std::string::npos;
             pos = text.find(secret, pos + 3)) {
            text.replace(pos, secret.size(), "***");
        }
    }
    return text;
}

Result<Endpoint::Credentials> Endpoint::split_password() const {
    char* parse_error = nullptr;
    Options options(PQconninfoParse(uri_.c_str(), &parse_error));
    if (!options) {
        Error error{ErrorKind::Invalid, scrub("cannot read the database URI: " + trim_newline(parse_error))};
        PQfreemem(parse_error);
        return error;
    }
    std::string conninfo;
    std::string password;
    for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        if (std::string_view(o->keyword) == "password") {
            password = o->val;
            continue;
        }
        if (!conninfo.empty()) conninfo += ' ';
        conninfo += o->keyword;
        conninfo += '=';
        conninfo += quote_value(o->val);
    }
    return Credentials{std::move(conninfo), std::move(password)};
}

std::string message_of(const PGconn* c) { return flatten(PQerrorMessage(c)); }

std::string flatten(const std::string& text) {
    std::string s = trim_newline(text.c_str());
    for (char& ch : s) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return s;
}

std::string message_of(const PGresult* r) {
    if (!r) return "no result";
    // The primary message only: a DETAIL may quote a stored row, and feedback
    // has no place in the site's log.
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary) return trim_newline(PQresultErrorMessage(r));
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    return std::string(severity ? severity : "ERROR") + ": " + primary;
}

Error error_of(PGconn* c, const PGresult* r, ErrorKind kind) {
    return Error{kind, r ? message_of(r) : message_of(c)};
}

Status exec(PGconn* c, const char* sql) {
    QueryResult r(PQexec(c, sql));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    return error_of(c, r.get());
}

// The first value of a text-format query.
Result<std::string> single_value(PGconn* c, const char* sql) {
    QueryResult r(PQexec(c, sql));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return error_of(c, r.get());
    if (PQntuples(r.get()) < 1) return std::string();
    return std::string(PQgetvalue(r.get(), 0, 0));
}

}  // namespace qyx::site::pg

#include "site/store/pg/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A value for a key=value connection string: quoted, with ' and \ escaped.
std::string quote_value(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

Endpoint::Endpoint(std::string uri) : uri_(std::move(uri)), secrets_(find_secrets(uri_)) {}

Result<Connection> Endpoint::connect(Deadline until) const {
    // The URI comes last so that its own settings win over these defaults.
    const std::string timeout = std::to_string(kConnectTimeout.count());
    // Over TCP, a server that vanished without closing is noticed within
    // about half a minute instead of the system's hours.
    const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "tcp_user_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "10", "5", "3", "30000", "qianyuxia-site", uri_.c_str(), nullptr};
    // Polled, so that a server that accepts and then says nothing (a hung
    // one) holds the caller no longer than its deadline.
    Connection c(PQconnectStartParams(keywords, values, 1));
    if (!c) return Error{ErrorKind::Failed, "out of memory"};
    until = std::min(until, std::chrono::steady_clock::now() + kConnectTimeout);
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
        if (PQstatus(c.get()) == CONNECTION_BAD || st == PGRES_POLLING_FAILED)
            return Error{ErrorKind::Unavailable, scrub("cannot connect to PostgreSQL: " + message_of(c.get()))};
        if (st == PGRES_POLLING_OK) return c;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{PQsocket(c.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) return Error{ErrorKind::Unavailable, "cannot connect to PostgreSQL: no answer in time"};
        if (ready < 0 && errno != EINTR)
            return Error{ErrorKind::Unavailable, std::string("cannot connect to PostgreSQL: ") + std::strerror(errno)};
        if (ready > 0) st = PQconnectPoll(c.get());
    }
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

std::string message_of(const PGconn* c) {
    std::string s = trim_newline(PQerrorMessage(c));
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

}  // namespace qyx::site::pg

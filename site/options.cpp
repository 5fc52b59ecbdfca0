/*
 * Parses the command line into Options. An optional leading "feedback" picks the command, then
 * each flag is accepted only under the command it belongs to. Values are checked by parse_int and
 * parse_listen, and paths left empty are filled from the defaults once the loop ends.
 * default_db_path tries, in order, an absolute XDG_DATA_HOME, then HOME, then the password
 * database entry, then /tmp.
 */
#include "site/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qyx::site {

namespace {

// Only plain decimal digits count, with no sign or spaces. The 9-digit cap keeps v at or below
// 999,999,999, so it cannot overflow int. For example, "65536" parses and then fails a port's
// range check.
bool parse_int(const std::string& text, int lo, int hi, int& out) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

const char* usage() {
    return "usage: qianyuxia-site [--listen HOST:PORT] [--db PATH] [--data PATH]\n"
           "                      [--sync normal|full] [--no-access-log]\n"
           "       qianyuxia-site feedback [--db PATH] [--limit N]\n"
           "\n"
           "Serves the impressions page and takes feedback posts (default 127.0.0.1:8613;\n"
           "port 0 picks a free port). Prints \"listening on HOST:PORT\" once it listens.\n"
           "'feedback' prints the stored messages, newest first.\n"
           "--sync full also syncs every commit to the disk, so an acknowledged message\n"
           "survives a power cut, not only a crash of the site.\n";
}

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80, and "localhost:80" gives
// "localhost". ":80" is refused because the colon is at 0, and "host:" fails in parse_int.
bool parse_listen(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // "[]" is size 2 and refused. The brackets are stripped before the host is stored.
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // a bare IPv6 address needs brackets
    }
    int p = 0;
    // Port 0 is accepted; usage() describes it as picking a free port.
    if (!parse_int(text.substr(colon + 1), 0, 65535, p)) return false;
    host = h;
    port = p;
    return true;
}

std::string default_db_path() {
    std::string base;
    // A relative XDG_DATA_HOME is ignored, falling through to HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            // With HOME unset or empty, the account's home directory from the password database is
            // used, and /tmp if there is no entry.
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/qianyuxia-site/feedback.db";
}

std::string default_data_path() { return QYX_SITE_DATA; }

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options o;
    int i = 1;
    // "feedback" is a command only as the first argument; anywhere else it is an unknown argument.
    if (i < argc && std::string(argv[i]) == "feedback") {
        o.command = Options::Command::Feedback;
        ++i;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this flag's value and advances i so the loop skips it. It
        // fails only when the flag is last; an empty value is still taken.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        // Serve-only flags under feedback, and --limit under serve, fall through to "unknown
        // argument".
        const bool serve = o.command == Options::Command::Serve;
        // Returns at once, so later arguments, even bad ones, are never looked at. A bad argument
        // before it has already returned nullopt.
        if (arg == "-h" || arg == "--help") {
            o.command = Options::Command::Help;
            return o;
        } else if (arg == "--db") {
            if (!value(o.db_path)) return std::nullopt;
            if (o.db_path.empty()) {
                error = "--db needs a path";
                return std::nullopt;
            }
        } else if (serve && arg == "--listen") {
            if (!value(v)) return std::nullopt;
            if (!parse_listen(v, o.host, o.port)) {
                error = "--listen wants HOST:PORT with a port from 0 to 65535, not '" + v + "'";
                return std::nullopt;
            }
        } else if (serve && arg == "--data") {
            if (!value(o.data_path)) return std::nullopt;
        } else if (serve && arg == "--sync") {
            if (!value(v)) return std::nullopt;
            if (v == "normal") {
                o.sync = SyncMode::Normal;
            } else if (v == "full") {
                o.sync = SyncMode::Full;
            } else {
                error = "--sync wants normal or full, not '" + v + "'";
                return std::nullopt;
            }
        } else if (serve && arg == "--no-access-log") {
            o.access_log = false;
        } else if (!serve && arg == "--limit") {
            if (!value(v)) return std::nullopt;
            // Digits only; the 9-digit cap in parse_int is what bounds the value in practice.
            if (!parse_int(v, 0, 1000000000, o.limit)) {
                error = "--limit wants a number, not '" + v + "'";
                return std::nullopt;
            }
        } else {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }
    // Filled only after the loop, so a Help result keeps both paths empty.
    if (o.db_path.empty()) o.db_path = default_db_path();
    if (o.data_path.empty()) o.data_path = default_data_path();
    return o;
}

}  // namespace qyx::site

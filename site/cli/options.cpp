#include "site/cli/options.h"

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace qyx::site {

namespace {

bool parse_int(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    if (text.empty() || text.size() > 12) return false;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_int(const std::string& text, int lo, int hi, int& out) {
    std::int64_t v = 0;
    if (!parse_int(text, lo, hi, v)) return false;
    out = static_cast<int>(v);
    return true;
}

// BURST/SECONDS, or "off".
bool parse_post_limit(const std::string& text, PostLimit& limit) {
    if (text == "off") {
        limit.enabled = false;
        return true;
    }
    const std::size_t slash = text.find('/');
    int burst = 0, seconds = 0;
    if (slash == std::string::npos || !parse_int(text.substr(0, slash), 1, 100000, burst) ||
        !parse_int(text.substr(slash + 1), 1, 86400, seconds))
        return false;
    limit = PostLimit{true, burst, std::chrono::seconds(seconds)};
    return true;
}

enum Opt {
    kListen = 256, kDb, kData, kSync, kNoAccessLog, kThreads, kMaxConnections, kMaxPerAddress,
    kRequestTimeout, kIdleTimeout, kPostLimit, kTrustProxy, kMaxStored, kLimit, kSince, kFormat, kTo, kOut,
    kMetricsListen,
};

const option kServeOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"db", required_argument, nullptr, kDb},
    {"data", required_argument, nullptr, kData},
    {"sync", required_argument, nullptr, kSync},
    {"no-access-log", no_argument, nullptr, kNoAccessLog},
    {"threads", required_argument, nullptr, kThreads},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-per-address", required_argument, nullptr, kMaxPerAddress},
    {"request-timeout", required_argument, nullptr, kRequestTimeout},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"post-limit", required_argument, nullptr, kPostLimit},
    {"trust-proxy", required_argument, nullptr, kTrustProxy},
    {"max-stored", required_argument, nullptr, kMaxStored},
    {"metrics-listen", required_argument, nullptr, kMetricsListen},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
const option kFeedbackOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"limit", required_argument, nullptr, kLimit},
    {"since", required_argument, nullptr, kSince},
    {"format", required_argument, nullptr, kFormat},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
const option kBackupOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"to", required_argument, nullptr, kTo},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
const option kRenderOptions[] = {
    {"out", required_argument, nullptr, kOut},
    {"data", required_argument, nullptr, kData},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// One option's value into `o`; the usage error on a bad value.
Status take(Options& o, int opt, const std::string& v) {
    const Status ok;
    auto bad = [&](const char* name, const char* wants) {
        return Status(Error{ErrorKind::Invalid, std::string("--") + name + " wants " + wants + ", not '" + v + "'"});
    };
    std::int64_t n = 0;
    switch (opt) {
        case kListen:
            return parse_listen(v, o.host, o.port) ? ok : bad("listen", "HOST:PORT with a port from 0 to 65535");
        case kMetricsListen:
            return parse_listen(v, o.metrics_host, o.metrics_port)
                       ? ok
                       : bad("metrics-listen", "HOST:PORT with a port from 0 to 65535");
        case kDb:
            o.db_path = v;
            return !v.empty() ? ok : bad("db", "a path");
        case kData: o.data_path = v; return ok;
        case kSync:
            if (v == "normal") o.sync = SyncMode::Normal;
            else if (v == "full") o.sync = SyncMode::Full;
            else return bad("sync", "normal or full");
            return ok;
        case kNoAccessLog: o.server.access_log = false; return ok;
        case kThreads: return parse_int(v, 1, 256, o.server.threads) ? ok : bad("threads", "1 to 256");
        case kMaxConnections:
            return parse_int(v, 1, 1000000, o.server.max_connections) ? ok : bad("max-connections", "1 to 1000000");
        case kMaxPerAddress:
            return parse_int(v, 0, 1000000, o.server.max_per_address) ? ok : bad("max-per-address", "0 (no cap) to 1000000");
        case kRequestTimeout:
            if (!parse_int(v, 1, 3600, n)) return bad("request-timeout", "seconds, 1 to 3600");
            o.server.request_timeout = std::chrono::seconds(n);
            return ok;
        case kIdleTimeout:
            if (!parse_int(v, 1, 3600, n)) return bad("idle-timeout", "seconds, 1 to 3600");
            o.server.idle_timeout = std::chrono::seconds(n);
            return ok;
        case kPostLimit:
            return parse_post_limit(v, o.server.post_limit) ? ok : bad("post-limit", "BURST/SECONDS (e.g. 5/10) or off");
        case kTrustProxy:
            if (auto parsed = o.server.trusted_proxies.parse(v); !parsed)
                return Error{ErrorKind::Invalid, "--trust-proxy: " + parsed.error().text};
            return ok;
        case kMaxStored:
            return parse_int(v, 0, 1 << 30, o.max_stored_mib) ? ok : bad("max-stored", "MiB (0 for no ceiling)");
        case kLimit: return parse_int(v, 0, 1000000000, o.limit) ? ok : bad("limit", "a number");
        case kSince: {
            auto ms = parse_since(v);
            if (!ms) return bad("since", "YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS]");
            o.since_ms = *ms;
            return ok;
        }
        case kFormat:
            if (v == "text") o.format = ListFormat::Text;
            else if (v == "csv") o.format = ListFormat::Csv;
            else if (v == "json") o.format = ListFormat::Json;
            else return bad("format", "text, csv or json");
            return ok;
        case kTo:
            o.backup_to = v;
            return !v.empty() ? ok : bad("to", "a path");
        case kOut:
            o.render_out = v;
            return !v.empty() ? ok : bad("out", "a folder");
    }
    return Error{ErrorKind::Invalid, "unknown option"};
}

}  // namespace

const char* usage() {
    return "usage: qianyuxia-site [serve options]\n"
           "       qianyuxia-site feedback [--db PATH|URI] [--limit N] [--since DATE] [--format text|csv|json]\n"
           "       qianyuxia-site backup [--db PATH|URI] --to FILE\n"
           "       qianyuxia-site render --out DIR [--data PATH]\n"
           "\n"
           "Serves the impressions page and takes feedback posts. Prints \"listening on\n"
           "HOST:PORT\" once it listens; SIGHUP reloads the data file.\n"
           "  --listen HOST:PORT      default 127.0.0.1:8613; port 0 picks a free port\n"
           "  --db PATH|URI           the feedback database (SQLite file or postgresql:// URI)\n"
           "  --data PATH             the impressions, one per line (UTF-8)\n"
           "  --sync normal|full      full also syncs every commit, so an acknowledged\n"
           "                          message survives a power cut, not only a crash\n"
           "  --post-limit N/S|off    posts per address: a burst of N, then one per S seconds (5/10)\n"
           "  --max-stored MIB        refuse posts (507) once this much feedback is stored (512; 0: none)\n"
           "  --trust-proxy LIST      proxies whose X-Forwarded-For names the client (addresses, networks)\n"
           "  --max-connections N     held at once (as the open-files limit allows); at the cap\n"
           "                          a new one closes the longest waiting; --max-per-address N\n"
           "                          from one address (64; 0: no cap)\n"
           "  --request-timeout S     a request must arrive whole, and a post be answered,\n"
           "                          within S seconds (10)\n"
           "  --idle-timeout S        a silent connection is closed after S seconds (5)\n"
           "  --threads N             event threads (one per CPU)\n"
           "  --no-access-log         no line per request\n"
           "  --metrics-listen HOST:PORT  Prometheus metrics at /metrics there (off; never --listen's)\n"
           "'feedback' prints the stored messages, newest first; csv and json are UTF-8.\n"
           "'backup' copies the database consistently while the site serves.\n"
           "'render' writes the pages the site serves into DIR, byte for byte, for a\n"
           "static server in front of several instances.\n"
           "A URI takes its password from the URI, PGPASSFILE (~/.pgpass) or a service\n"
           "file (PGSERVICE); the site never prints it.\n";
}

bool parse_listen(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // a bare IPv6 address needs brackets
    }
    int p = 0;
    if (!parse_int(text.substr(colon + 1), 0, 65535, p)) return false;
    host = h;
    port = p;
    return true;
}

std::optional<std::int64_t> parse_since(const std::string& text) {
    for (const char* format : {"%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M",
                               "%Y-%m-%dT%H:%M:%S"}) {
        std::tm tm{};
        const char* end = strptime(text.c_str(), format, &tm);
        if (!end || *end != '\0') continue;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        return static_cast<std::int64_t>(t) * 1000;
    }
    return std::nullopt;
}

std::string default_db_path() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/qianyuxia-site/feedback.db";
}

std::string default_data_path() { return QYX_SITE_DATA; }

Result<Options> parse_options(int argc, char** argv) {
    Options o;
    o.server.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    const option* table = kServeOptions;
    int first = 1;  // argv index of the first option
    if (argc > 1 && argv[1][0] != '-') {
        const std::string command = argv[1];
        if (command == "feedback") {
            o.command = Options::Command::Feedback;
            table = kFeedbackOptions;
        } else if (command == "backup") {
            o.command = Options::Command::Backup;
            table = kBackupOptions;
        } else if (command == "render") {
            o.command = Options::Command::Render;
            table = kRenderOptions;
        } else {
            return Error{ErrorKind::Invalid, "unknown command '" + command + "'"};
        }
        first = 2;
    }
    // getopt_long sees the command as its argv[0]; it must not reorder, and says nothing itself.
    std::vector<char*> args(argv + first - 1, argv + argc);
    args.push_back(nullptr);
    const int n = static_cast<int>(args.size()) - 1;
    optind = 0;
    opterr = 0;
    for (;;) {
        const int opt = getopt_long(n, args.data(), "+:h", table, nullptr);
        if (opt == -1) break;
        const std::string arg = args[static_cast<std::size_t>(optind - 1)];
        if (opt == 'h') {
            o.command = Options::Command::Help;
            return o;
        }
        if (opt == ':') {
            return Error{ErrorKind::Invalid, arg + " needs a value"};
        }
        if (opt == '?') {
            return Error{ErrorKind::Invalid, "unknown argument '" + arg + "'"};
        }
        if (auto taken = take(o, opt, optarg ? optarg : ""); !taken) return taken.error();
    }
    if (optind < n) {
        return Error{ErrorKind::Invalid, "unknown argument '" + std::string(args[static_cast<std::size_t>(optind)]) + "'"};
    }
    if (o.command == Options::Command::Backup && o.backup_to.empty()) {
        return Error{ErrorKind::Invalid, "backup needs --to FILE"};
    }
    if (o.command == Options::Command::Render && o.render_out.empty()) {
        return Error{ErrorKind::Invalid, "render needs --out DIR"};
    }
    // The metrics are for the operator, not the public port.
    auto any = [](const std::string& h) { return h == "0.0.0.0" || h == "::"; };
    if (!o.metrics_host.empty() && o.metrics_port != 0 && o.metrics_port == o.port &&
        (o.metrics_host == o.host || any(o.metrics_host) || any(o.host))) {
        return Error{ErrorKind::Invalid, "--metrics-listen must differ from --listen"};
    }
    if (o.db_path.empty()) o.db_path = default_db_path();
    if (o.data_path.empty()) o.data_path = default_data_path();
    return o;
}

}  // namespace qyx::site

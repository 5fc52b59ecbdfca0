/*
 * Turns argv into Options. A first word that does not start with '-' picks a command from
 * kCommands; otherwise the serving site is chosen. getopt_long then walks that command's option
 * table, and `take` checks each value and stores it. After the loop come the checks that need
 * every option: a command's required options, the metrics address against the listening one, and
 * the default paths. Help and version end parsing at once, so later options are never examined.
 * Each error becomes a UsageError carrying the chosen command, which lets the caller point at that
 * command's --help.
 */
#include "site/cli/options.h"

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "site/cli/times.h"

namespace qyx::site {

namespace {

// Only plain decimal digits are taken, with no sign, space or prefix. Twelve digits at most keep
// `v * 10` far inside int64, so the loop cannot overflow before the range check: "999999999999"
// fits, a thirteen-digit string is refused outright. An empty string is refused too. `out` is
// written only on success.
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

// The int bounds widen to int64 for the check. Because `v` passed the check against `lo` and `hi`,
// the narrowing cast cannot lose anything.
bool parse_int(const std::string& text, int lo, int hi, int& out) {
    std::int64_t v = 0;
    if (!parse_int(text, lo, hi, v)) return false;
    out = static_cast<int>(v);
    return true;
}

// BURST/SECONDS, or "off".
bool parse_post_limit(const std::string& text, PostLimit& limit) {
    // "off" only clears `enabled`, leaving the burst and period as they were.
    if (text == "off") {
        limit.enabled = false;
        return true;
    }
    // "5/10" splits into burst 5 and period 10 seconds. A missing slash, an empty side ("5/") or a
    // value out of range leaves `limit` unchanged and returns false.
    const std::size_t slash = text.find('/');
    int burst = 0, seconds = 0;
    if (slash == std::string::npos || !parse_int(text.substr(0, slash), 1, 100000, burst) ||
        !parse_int(text.substr(slash + 1), 1, 86400, seconds))
        return false;
    limit = PostLimit{true, burst, std::chrono::seconds(seconds)};
    return true;
}

// The long-only codes start at 256 so they never equal 'h' or the ':' and '?' that getopt_long
// returns for errors.
enum Opt {
    kListen = 256, kDb, kData, kSync, kNoAccessLog, kThreads, kMaxConnections, kMaxPerAddress,
    kRequestTimeout, kIdleTimeout, kPostLimit, kTrustProxy, kMaxStored, kLimit, kSince, kFormat, kTo, kOut,
    kMetricsListen, kBefore, kDryRun, kForce, kVersion,
};

// Each table ends with the all-zero entry getopt_long needs as a terminator. Every command accepts
// --help and --version, and an option missing from a command's table is reported as unknown for
// that command.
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
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const option kFeedbackOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"limit", required_argument, nullptr, kLimit},
    {"since", required_argument, nullptr, kSince},
    {"format", required_argument, nullptr, kFormat},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const option kStatsOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"max-stored", required_argument, nullptr, kMaxStored},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const option kPruneOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"before", required_argument, nullptr, kBefore},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const option kBackupOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"to", required_argument, nullptr, kTo},
    {"force", no_argument, nullptr, kForce},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const option kRenderOptions[] = {
    {"out", required_argument, nullptr, kOut},
    {"data", required_argument, nullptr, kData},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Shown after "wants" in the --since and --before errors.
constexpr const char* kTimeForms = "a real date or date-time: 2024-03-01, 2024-03-01 12:30, 2024-03-01T12:30:00+08:00";

// One option's value into `o`; the usage error on a bad value.
Status take(Options& o, int opt, const std::string& v) {
    // `ok` is a default-constructed Status, which the callers in this file treat as success.
    const Status ok;
    // The message quotes the value as given, e.g. "--threads wants 1 to 256, not '0'".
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
            // Stored before the emptiness check. An error aborts parsing, so the stored empty
            // value is never used.
            o.db_path = v;
            return !v.empty() ? ok : bad("db", "a path");
        // An empty --data is accepted and stays empty, so `parse_options` replaces it with the
        // default path at the end.
        case kData: o.data_path = v; return ok;
        case kSync:
            if (v == "normal") o.sync = SyncMode::Normal;
            else if (v == "full") o.sync = SyncMode::Full;
            else return bad("sync", "normal or full");
            return ok;
        case kNoAccessLog: o.server.access_log = false; return ok;
        // Each later use of the same option overwrites the earlier value, here and for every
        // single-value option.
        case kThreads: return parse_int(v, 1, 256, o.server.threads) ? ok : bad("threads", "1 to 256");
        case kMaxConnections:
            return parse_int(v, 1, 1000000, o.server.max_connections) ? ok : bad("max-connections", "1 to 1000000");
        case kMaxPerAddress:
            // Zero is allowed here, unlike --max-connections; the help text gives it as no
            // per-address cap.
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
            // 1 << 30 MiB is the largest ceiling accepted. Zero is accepted as well; the help
            // gives it as no ceiling.
            return parse_int(v, 0, 1 << 30, o.max_stored_mib) ? ok : bad("max-stored", "MiB (0 for no ceiling)");
        case kLimit: return parse_int(v, 0, 1000000000, o.limit) ? ok : bad("limit", "a number");
        case kSince: {
            auto ms = parse_date_time(v);
            if (!ms) return bad("since", kTimeForms);
            o.since_ms = *ms;
            return ok;
        }
        case kBefore:
            // The optional goes straight into `before_ms`, and after the loop an empty one tells
            // that --before was never given.
            o.before_ms = parse_date_time(v);
            return o.before_ms ? ok : bad("before", kTimeForms);
        case kDryRun: o.dry_run = true; return ok;
        case kForce: o.force = true; return ok;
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
    // Reached only for a code that has no case above.
    return Error{ErrorKind::Invalid, "unknown option"};
}

constexpr char kServeHelp[] =
    "Usage: qianyuxia-site [OPTION]...\n"
    "       qianyuxia-site COMMAND [OPTION]...\n"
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
    "  -h, --help              this help\n"
    "  --version               the version\n"
    "Commands, each with its own --help:\n"
    "  feedback                print the stored messages, newest first\n"
    "  stats                   messages, stored size against the ceiling, posts per day\n"
    "  prune                   delete the messages received before a date\n"
    "  backup                  copy the database consistently while the site serves\n"
    "  render                  write the served pages into a folder, for a static server\n"
    "A URI takes its password from the URI, PGPASSFILE (~/.pgpass) or a service\n"
    "file (PGSERVICE); the site never prints it.\n";

constexpr char kFeedbackHelp[] =
    "Usage: qianyuxia-site feedback [OPTION]...\n"
    "Prints the stored messages, newest first; csv and json are UTF-8.\n"
    "  --db PATH|URI           the feedback database (SQLite file or postgresql:// URI)\n"
    "  --limit N               at most N messages (0, the default: all)\n"
    "  --since TIME            only those received at or after TIME\n"
    "  --format text|csv|json  text (the default) for reading, csv and json for programs\n"
    "  -h, --help              this help\n"
    "TIME is an ISO 8601 date or date-time in local time, 2024-03-01,\n"
    "2024-03-01 12:30 or 2024-03-01T12:30:00, or with an offset as the csv and\n"
    "json listings print it: 2024-03-01T12:30:00+0800, +08:00 or Z.\n";

constexpr char kStatsHelp[] =
    "Usage: qianyuxia-site stats [OPTION]...\n"
    "Prints the number of messages, the stored size against the ceiling, the\n"
    "oldest and newest message and the posts of each of the last 7 days.\n"
    "  --db PATH|URI           the feedback database (SQLite file or postgresql:// URI)\n"
    "  --max-stored MIB        the ceiling the site serves with (512; 0: none)\n"
    "  -h, --help              this help\n";

constexpr char kPruneHelp[] =
    "Usage: qianyuxia-site prune --before TIME [OPTION]...\n"
    "Deletes the messages received before TIME, 500 to a transaction, so that a\n"
    "running site goes on taking posts; its storage ceiling counts the room at\n"
    "once. Prints how many it deleted.\n"
    "  --db PATH|URI           the feedback database (SQLite file or postgresql:// URI)\n"
    "  --before TIME           as for 'feedback --since', e.g. 2024-01-01\n"
    "  --dry-run               count them, delete nothing\n"
    "  -h, --help              this help\n";

constexpr char kBackupHelp[] =
    "Usage: qianyuxia-site backup --to FILE [OPTION]...\n"
    "Copies the database consistently while the site serves: SQLite's online\n"
    "backup, or pg_dump's custom format for PostgreSQL (pg_restore reads it).\n"
    "  --db PATH|URI           the feedback database (SQLite file or postgresql:// URI)\n"
    "  --to FILE               where the copy goes; an existing FILE is kept\n"
    "  --force                 replace an existing FILE\n"
    "  -h, --help              this help\n";

constexpr char kRenderHelp[] =
    "Usage: qianyuxia-site render --out DIR [OPTION]...\n"
    "Writes the pages the site serves into DIR, byte for byte, for a static\n"
    "server in front of several instances.\n"
    "  --out DIR               the folder\n"
    "  --data PATH             the impressions, one per line (UTF-8)\n"
    "  -h, --help              this help\n";

// Every command once: its name on the command line (none for the serving
// site), its options and its help.
struct CommandSpec {
    Options::Command command;
    const char* name;
    const option* options;
    const char* help;
};
// Serve must stay first. `parse_options` starts from kCommands[0] when no command word is given,
// and `spec_of` falls back to it.
const CommandSpec kCommands[] = {
    {Options::Command::Serve, "", kServeOptions, kServeHelp},
    {Options::Command::Feedback, "feedback", kFeedbackOptions, kFeedbackHelp},
    {Options::Command::Stats, "stats", kStatsOptions, kStatsHelp},
    {Options::Command::Prune, "prune", kPruneOptions, kPruneHelp},
    {Options::Command::Backup, "backup", kBackupOptions, kBackupHelp},
    {Options::Command::Render, "render", kRenderOptions, kRenderHelp},
};

// Any value missing from the table gets the serving site's help and name.
const CommandSpec& spec_of(Options::Command command) {
    for (const CommandSpec& c : kCommands)
        if (c.command == command) return c;
    return kCommands[0];
}

}  // namespace

const char* usage(Options::Command command) { return spec_of(command).help; }

// Gives "Try 'qianyuxia-site prune --help'." for prune, and "Try 'qianyuxia-site --help'." for the
// serving site, whose name is empty.
std::string try_help(Options::Command command) {
    const std::string name = spec_of(command).name;
    return "Try 'qianyuxia-site " + (name.empty() ? std::string() : name + " ") + "--help'.";
}

// Built by string-literal concatenation at compile time, so QYX_SITE_VERSION must expand to a
// string literal. The same holds for QYX_SITE_DATA below.
const char* version_line() { return "qianyuxia-site " QYX_SITE_VERSION; }

bool parse_listen(const std::string& text, std::string& host, int& port) {
    // The last colon splits host from port, so "[::1]:8613" gives host "::1" and port 8613. A
    // leading colon (":80") is refused. Because the colon is not at index 0, `h` is never empty
    // and `front()` is safe.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // "[]" and an unclosed "[::1" are refused. The size of at least 3 needs one character
        // between the brackets.
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // a bare IPv6 address needs brackets
    }
    int p = 0;
    // An empty port ("host:") fails here because `parse_int` refuses empty text. Port 0 passes.
    if (!parse_int(text.substr(colon + 1), 0, 65535, p)) return false;
    host = h;
    port = p;
    return true;
}

std::string default_db_path() {
    std::string base;
    // XDG_DATA_HOME counts only when it is an absolute path. An empty or relative value falls back
    // to HOME/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            // With no usable HOME the password database is asked. If that fails too, /tmp is used,
            // so a path is always returned.
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/qianyuxia-site/feedback.db";
}

std::string default_data_path() { return QYX_SITE_DATA; }

Result<Options, UsageError> parse_options(int argc, char** argv) {
    Options o;
    // hardware_concurrency may report 0 when unknown, and the clamp turns that into 1 thread. It
    // caps the default at 16. --threads can still set up to 256.
    o.server.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    const CommandSpec* chosen = &kCommands[0];
    int first = 1;  // argv index of the first option
    // An empty argv[1] also lands here and is reported as "unknown command ''", since Serve's
    // empty name is skipped in the search.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string command = argv[1];
        chosen = nullptr;
        for (const CommandSpec& c : kCommands)
            if (*c.name && command == c.name) chosen = &c;
        if (!chosen) return UsageError{"unknown command '" + command + "'", Options::Command::Serve};
        o.command = chosen->command;
        first = 2;
    }
    auto usage_error = [&](std::string text) { return UsageError{std::move(text), o.command}; };
    // getopt_long sees the command as its argv[0]; it must not reorder, and says nothing itself.
    std::vector<char*> args(argv + first - 1, argv + argc);
    args.push_back(nullptr);
    const int n = static_cast<int>(args.size()) - 1;
    // With GNU getopt, optind 0 forces a full reinitialisation. opterr 0 keeps getopt_long from
    // printing its own messages.
    optind = 0;
    opterr = 0;
    for (;;) {
        // In "+:h", '+' stops at the first non-option word instead of reordering argv. The leading
        // ':' makes a missing value come back as ':' rather than '?'. 'h' is the only short
        // option.
        const int opt = getopt_long(n, args.data(), "+:h", chosen->options, nullptr);
        if (opt == -1) break;
        // The word getopt_long consumed last. It is used only to name the offending word in the
        // two error messages below.
        const std::string arg = args[static_cast<std::size_t>(optind - 1)];
        if (opt == 'h') {
            o.ask = Options::Ask::Help;
            return o;
        }
        if (opt == kVersion) {
            o.ask = Options::Ask::Version;
            return o;
        }
        if (opt == ':') return usage_error(arg + " needs a value");
        if (opt == '?') return usage_error("unknown option '" + arg + "'");
        // Flags have no argument, so `optarg` is null for them and `take` gets an empty string.
        if (auto taken = take(o, opt, optarg ? optarg : ""); !taken) return usage_error(taken.error().text);
    }
    // Because '+' stops at the first non-option, the first stray word and everything after it are
    // left unread, and that first word is the one reported.
    if (optind < n)
        return usage_error("unexpected argument '" + std::string(args[static_cast<std::size_t>(optind)]) + "'");
    // These checks run after the loop because the required options may come in any order.
    if (o.command == Options::Command::Backup && o.backup_to.empty()) return usage_error("backup needs --to FILE");
    if (o.command == Options::Command::Prune && !o.before_ms) return usage_error("prune needs --before TIME");
    if (o.command == Options::Command::Render && o.render_out.empty()) return usage_error("render needs --out DIR");
    // The metrics are for the operator, not the public port.
    auto any = [](const std::string& h) { return h == "0.0.0.0" || h == "::"; };
    // A metrics port of 0 asks for a free port, so it can never collide. An empty metrics host
    // leaves metrics off. Otherwise, the same port on the same host, or on a wildcard host for
    // either address, counts as the same place.
    if (!o.metrics_host.empty() && o.metrics_port != 0 && o.metrics_port == o.port &&
        (o.metrics_host == o.host || any(o.metrics_host) || any(o.host)))
        return usage_error("--metrics-listen must differ from --listen");
    // Defaults come last, so they fill only what no option set. Help and version returned earlier
    // without them.
    if (o.db_path.empty()) o.db_path = default_db_path();
    if (o.data_path.empty()) o.data_path = default_data_path();
    return o;
}

}  // namespace qyx::site

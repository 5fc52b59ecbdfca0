#pragma once
// The command line of qianyuxia-site.

#include <cstdint>
#include <optional>
#include <string>

#include "site/common/result.h"
#include "site/store/message_store.h"
#include "site/http/server.h"

namespace qyx::site {

enum class ListFormat { Text, Csv, Json };

struct Options {
    enum class Command { Serve, Feedback, Stats, Prune, Backup, Render } command = Command::Serve;
    enum class Ask { Run, Help, Version } ask = Ask::Run;  // help: the command's own
    std::string db_path;                  // empty: default_db_path(); or a postgresql:// URI
    // serve
    std::string host = "127.0.0.1";
    int port = 8613;                      // 0: any free port
    std::string metrics_host;             // empty: no metrics listener
    int metrics_port = 0;
    std::string data_path;                // empty: the compiled-in default
    SyncMode sync = SyncMode::Normal;
    std::int64_t max_stored_mib = 512;    // 0: no ceiling; also what stats holds the size to
    ServerSettings server;
    // feedback
    int limit = 0;                        // 0 for all
    std::int64_t since_ms = 0;
    ListFormat format = ListFormat::Text;
    // prune
    std::optional<std::int64_t> before_ms;
    bool dry_run = false;
    // backup
    std::string backup_to;
    bool force = false;
    // render
    std::string render_out;
};

// A bad command line: what is wrong, and the command whose help tells more.
struct UsageError {
    std::string text;
    Options::Command command = Options::Command::Serve;
};

Result<Options, UsageError> parse_options(int argc, char** argv);

// HOST:PORT, [IPv6]:PORT; the port 0 to 65535.
bool parse_listen(const std::string& text, std::string& host, int& port);

// $XDG_DATA_HOME/qianyuxia-site/feedback.db, else ~/.local/share/qianyuxia-site/feedback.db.
std::string default_db_path();
std::string default_data_path();

// The help of one command; the serving site's lists the commands too.
const char* usage(Options::Command command);
// The line after a usage error: "Try 'qianyuxia-site feedback --help'."
std::string try_help(Options::Command command);
// "qianyuxia-site 1.0"
const char* version_line();

}  // namespace qyx::site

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
    enum class Command { Serve, Feedback, Backup, Render, Help } command = Command::Serve;
    std::string db_path;                  // empty: default_db_path(); or a postgresql:// URI
    // serve
    std::string host = "127.0.0.1";
    int port = 8613;                      // 0: any free port
    std::string metrics_host;             // empty: no metrics listener
    int metrics_port = 0;
    std::string data_path;                // empty: the compiled-in default
    SyncMode sync = SyncMode::Normal;
    std::int64_t max_stored_mib = 512;    // 0: no ceiling
    ServerSettings server;
    // feedback
    int limit = 0;                        // 0 for all
    std::int64_t since_ms = 0;
    ListFormat format = ListFormat::Text;
    // backup
    std::string backup_to;
    // render
    std::string render_out;
};

// A usage error on a bad command line.
Result<Options> parse_options(int argc, char** argv);

// HOST:PORT, [IPv6]:PORT; the port 0 to 65535.
bool parse_listen(const std::string& text, std::string& host, int& port);

// YYYY-MM-DD, optionally followed by " HH:MM[:SS]" or "THH:MM[:SS]", local
// time; Unix milliseconds, or nullopt.
std::optional<std::int64_t> parse_since(const std::string& text);

// $XDG_DATA_HOME/qianyuxia-site/feedback.db, else ~/.local/share/qianyuxia-site/feedback.db.
std::string default_db_path();
std::string default_data_path();

const char* usage();

}  // namespace qyx::site

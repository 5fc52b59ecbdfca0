#pragma once
// The command line of qianyuxia-site.

#include <optional>
#include <string>

#include "site/store.h"

namespace qyx::site {

struct Options {
    enum class Command { Serve, Feedback, Help } command = Command::Serve;
    std::string host = "127.0.0.1";
    int port = 8613;              // 0: any free port
    std::string db_path;          // empty: default_db_path()
    std::string data_path;        // empty: the impressions shipped with the sources
    SyncMode sync = SyncMode::Normal;
    bool access_log = true;
    int limit = 0;                // feedback: how many to print, 0 for all
};

// nullopt with `error` filled in on a bad command line.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);

// HOST:PORT, [IPv6]:PORT; the port 0 to 65535.
bool parse_listen(const std::string& text, std::string& host, int& port);

// $XDG_DATA_HOME/qianyuxia-site/feedback.db, else ~/.local/share/qianyuxia-site/feedback.db.
std::string default_db_path();
std::string default_data_path();

const char* usage();

}  // namespace qyx::site

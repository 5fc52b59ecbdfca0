#pragma once
// The site's routes on a cpp-httplib server.

#include <httplib.h>

#include <memory>

#include "site/pages.h"
#include "site/store.h"

namespace qyx::site {

inline constexpr char kImpressionsPath[] = "/list/xiaohua/1.html";
inline constexpr char kFeedbackPath[] = "/list/link/add_messages.asp";

struct ServerSettings {
    bool access_log = true;  // one line per request and per refused post, on stderr
    int threads = 64;        // one per open connection, keep-alive included
};

// The library listens with a backlog of 5, so a burst of new connections gets
// SYNs dropped and retried a second later. Called after the bind, listen()
// again on the same socket only widens the queue.
class SiteServer : public httplib::Server {
public:
    bool widen_backlog(int backlog);
};

// Installs the routes, the logger and the connection settings. `pages` and
// `store` must outlive the server.
void configure_server(httplib::Server& server, const SitePages& pages, FeedbackStore& store,
                      const ServerSettings& settings);

}  // namespace qyx::site

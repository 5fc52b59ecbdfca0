#pragma once
// The site's routes on a libmicrohttpd server: a pool of epoll threads, posts
// handed to worker threads while their connection is suspended, per-address
// and total connection caps, and time limits on requests and idle connections.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "site/common/result.h"
#include "site/common/unique_fd.h"
#include "site/content/pages.h"
#include "site/http/client_address.h"
#include "site/http/metrics.h"
#include "site/http/post_limit.h"
#include "site/store/message_store.h"

namespace qyx::site {

struct ServerSettings {
    bool access_log = true;                           // one line per request, on stderr
    int threads = 2;                                  // event threads
    int post_workers = 64;                            // posts waiting for their commit at once
    int max_connections = 0;                          // held at once; 0: as the open-files limit allows
    int max_per_address = 64;                         // by peer address
    std::chrono::seconds request_timeout{10};         // a request arrives whole, and a post is answered, within this
    std::chrono::seconds idle_timeout{5};             // a silent connection is closed after this
    PostLimit post_limit;
    TrustedProxies trusted_proxies;
    Metrics* metrics = nullptr;                       // counted into when set; must outlive the server
};

// Connections the open-files limit leaves room for, after the database, the
// log, the listener and the shedding room.
int connections_for_open_files();

class SiteServer {
public:
    // `pages` and `store` must outlive the server.
    SiteServer(const SitePages& pages, MessageStore& store, ServerSettings settings);
    ~SiteServer();  // stop()

    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Serves on the listening socket, which the server owns from here.
    Status start(UniqueFd listener);
    // Stops taking connections, answers posts in flight (each within its
    // request time limit, whatever the store does), then stops.
    void stop();

    // The page served from now on; requests already answering keep theirs.
    void set_impressions(const std::string& gbk);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qyx::site

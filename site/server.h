#pragma once
// The site's routes on a libmicrohttpd server: a pool of epoll threads, posts
// handed to worker threads while their connection is suspended, per-address
// and total connection caps, and time limits on requests and idle connections.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "site/client_address.h"
#include "site/message_store.h"
#include "site/pages.h"
#include "site/post_limit.h"

struct MHD_Daemon;
struct MHD_Response;

namespace qyx::site {

struct ServerSettings {
    bool access_log = true;                           // one line per request, on stderr
    int threads = 2;                                  // event threads
    int post_workers = 64;                            // posts waiting for their commit at once
    int max_connections = 10000;
    int max_per_address = 64;                         // by peer address
    std::chrono::seconds request_timeout{10};         // a request must arrive whole within this
    std::chrono::seconds idle_timeout{5};             // a silent connection is closed after this
    PostLimit post_limit;
    TrustedProxies trusted_proxies;
};

// A listening TCP socket (SO_REUSEADDR only, so a second site on the port
// fails instead of sharing it). -1 with `error` and `err` (errno) filled in.
int open_listener(const std::string& host, int port, std::string& error, int& err);
// The port a listening socket is bound to.
int listener_port(int fd);

class SiteServer {
public:
    // `pages` and `store` must outlive the server.
    SiteServer(const SitePages& pages, MessageStore& store, ServerSettings settings);
    ~SiteServer();  // stop()

    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Serves on `listen_fd` (the server owns it from here). False with `error`.
    bool start(int listen_fd, std::string& error);
    // Stops taking connections, lets posts in flight commit and be answered, then stops.
    void stop();

    // The page served from now on; requests already answering keep theirs.
    void set_impressions(const std::string& gbk);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qyx::site

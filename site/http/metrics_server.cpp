/*
 * Serves the scrape of a shared Metrics object through a libmicrohttpd daemon on a listener the
 * caller hands in. start learns the socket's address family, starts a daemon with its own polling
 * thread on that socket, and keeps the socket only once the daemon is up. Each request is answered
 * by on_request on the library's thread, which reads the counters through render(). The destructor
 * quiesces before stopping, so the socket is closed by this code rather than the library.
 */
#include "site/http/metrics_server.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace qyx::site {

namespace {

// A scraper or two, not the public: a few connections and a short time-out.
constexpr unsigned kMaxScrapers = 16;
constexpr unsigned kTimeoutSeconds = 10;

// Only its address matters: any non-null value in *request tells later calls that the first call
// has passed.
char kSeen;  // marks a request's first call

// Deleters that let unique_ptr stop the daemon, and free a response once it is queued or when
// queueing is skipped.
struct DaemonStop {
    void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};

struct ResponseFree {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};

}  // namespace

struct MetricsServer::Impl {
    explicit Impl(const Metrics& m) : metrics(m) {}

    const Metrics& metrics;
    UniqueFd listener;  // the library's while it runs
    std::unique_ptr<MHD_Daemon, DaemonStop> daemon;

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                 const char*, size_t* upload_size, void** request) {
        // Answered on the second call, once the library knows there is no body.
        if (!*request) {
            *request = &kSeen;
            return MHD_YES;
        }
        // A body sent with any request is drained and dropped; the library calls again with a zero
        // upload size once it has read all of it.
        if (*upload_size > 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        // HEAD is served like GET; any other method or path gets a 404 with a short text body.
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        const bool found = get && std::strcmp(url, kMetricsPath) == 0;
        const std::string body = found ? static_cast<Impl*>(cls)->metrics.render() : std::string("not found\n");
        // MUST_COPY has the library take its own copy, so the local body may go at return;
        // dropping r after queueing only releases this code's reference.
        std::unique_ptr<MHD_Response, ResponseFree> r(
            MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
        // Returning MHD_NO when the response could not be made has the library close the
        // connection.
        if (!r) return MHD_NO;
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                                found ? std::string(kMetricsContentType).c_str() : "text/plain; charset=utf-8");
        return MHD_queue_response(c, found ? MHD_HTTP_OK : MHD_HTTP_NOT_FOUND, r.get());
    }
};

MetricsServer::MetricsServer(const Metrics& metrics) : impl_(std::make_unique<Impl>(metrics)) {}

MetricsServer::~MetricsServer() {
    // Quiesced first, the library leaves the listener to us to close.
    if (impl_->daemon) MHD_quiesce_daemon(impl_->daemon.get());
    impl_->daemon.reset();
    impl_->listener.reset();
}

Status MetricsServer::start(UniqueFd listener) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // One internal thread polls with poll(); the inter-thread channel lets quiesce and stop wake
    // it.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
    if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    impl_->daemon.reset(MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, impl_.get(),
                                         MHD_OPTION_LISTEN_SOCKET, listener.get(),
                                         MHD_OPTION_CONNECTION_LIMIT, kMaxScrapers,
                                         MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSeconds,
                                         MHD_OPTION_END));
    if (!impl_->daemon) return Error{ErrorKind::Failed, "the metrics server did not start"};
    // Kept only after the daemon started, so the destructor's reset closes a socket that the
    // quiesced daemon has given back.
    impl_->listener = std::move(listener);
    return {};
}

}  // namespace qyx::site

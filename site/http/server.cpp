#include "site/http/server.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/contract.h"
#include "site/common/log.h"
#include "site/content/routes.h"
#include "site/http/server_impl.h"

namespace qyx::site {

namespace {

// How long a stop waits for the answers to posts in flight.
constexpr std::chrono::seconds kStopGrace{5};

// The library's own cap stands this far above ours: at our cap a new
// connection is still taken, and sheds the longest waiting one.
constexpr int kShedRoom = 64;
// Files kept for the database, the log, the listener and the shedding room.
constexpr long long kReservedFiles = 64 + kShedRoom;

// Never above what the open files allow: past that a connection would fail
// at accept instead of shedding.
int cap_of(const ServerSettings& s) {
    const int files = connections_for_open_files();
    return s.max_connections > 0 ? std::min(s.max_connections, files) : files;
}

// Control bytes a client sent must not reach the terminal of whoever reads the log.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// What a request other than a post carries between the library's calls.
char kNoBody;

const Route& route_of(MHD_Connection* c, const char* url) {
    return find_route(url, [c](std::string_view key) {
        return MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, key.data(), key.size(), nullptr,
                                             nullptr) == MHD_YES;
    });
}

RequestDeadlines::Entry* deadline_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<RequestDeadlines::Entry*>(info->socket_context) : nullptr;
}

}  // namespace

SiteServer::Impl::Impl(const SitePages& p, MessageStore& st, ServerSettings s)
    : settings(std::move(s)),
      store(st),
      limiter(settings.post_limit),
      deadlines(settings.request_timeout, static_cast<std::size_t>(cap_of(settings))),
      workers(settings.post_workers),
      replies(p),
      metrics(settings.metrics ? *settings.metrics : own_metrics) {}

std::string SiteServer::Impl::client_of(MHD_Connection* c) const {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    auto peer = IpAddress::from_sockaddr(info ? info->client_addr : nullptr);
    if (!peer) return "?";
    if (settings.trusted_proxies.empty() || !settings.trusted_proxies.contains(*peer)) return peer->text();
    // Every X-Forwarded-For line in order, as one list.
    std::string forwarded;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            if (value && strcasecmp(key, "X-Forwarded-For") == 0) {
                auto* out = static_cast<std::string*>(cls);
                if (!out->empty()) *out += ',';
                *out += value;
            }
            return MHD_YES;
        },
        &forwarded);
    return client_address(*peer, forwarded, settings.trusted_proxies);
}

// Counted under a bounded label (the route's slot), never the URL itself.
void SiteServer::Impl::count(std::size_t slot, unsigned status) {
    metrics.count_request(slot, status);
    if (slot != kFeedbackSlot) return;
    switch (status) {
        case MHD_HTTP_OK: metrics.count_post(PostResult::Stored); break;
        case MHD_HTTP_INSUFFICIENT_STORAGE: metrics.count_post(PostResult::Full); break;
        case MHD_HTTP_SERVICE_UNAVAILABLE: metrics.count_post(PostResult::Unavailable); break;
        case MHD_HTTP_TOO_MANY_REQUESTS: metrics.count_post(PostResult::RateLimited); break;
        default: break;  // the form's rejections are counted by refuse()
    }
}

MHD_Result SiteServer::Impl::reply(MHD_Connection* c, std::size_t slot, const char* method, const char* url,
                                   unsigned status, MHD_Response* response, std::size_t size,
                                   const std::string& client) {
    count(slot, status);
    if (settings.access_log)
        log_printf(LogLevel::Info, "%s \"%s %s\" %u %zu", client.empty() ? client_of(c).c_str() : client.c_str(),
                   printable(method).c_str(), printable(url).c_str(), status, size);
    return MHD_queue_response(c, status, response);
}

MHD_Result SiteServer::Impl::serve_get(MHD_Connection* c, const char* method, const char* url) {
    const Route* found = &route_of(c, url);
    if (found->body == Body::Screenshot && !replies.has_screenshot()) found = &kNotFoundRoute;
    const Route& route = *found;
    const bool missing = route.body == Body::NotFound;
    const unsigned status = missing ? MHD_HTTP_NOT_FOUND : MHD_HTTP_OK;
    const std::size_t slot = missing ? kNotFoundSlot : static_cast<std::size_t>(&route - kRoutes);
    if (route.body == Body::Impressions) {
        const std::shared_ptr<const Reply> page = replies.impressions();
        return reply(c, slot, method, url, status, page->response.get(), page->size, {});
    }
    const Reply& page = replies.page(route.body);
    return reply(c, slot, method, url, status, page.response.get(), page.size, {});
}

MHD_Result SiteServer::Impl::on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                        const char*, const char* upload_data, size_t* upload_size,
                                        void** request) {
    auto* self = static_cast<Impl*>(cls);
    const bool is_post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0 &&
                         std::strcmp(url, contract::kFeedbackPath) == 0;
    if (!is_post) {
        // Answered on the second call, once the library knows the request
        // carries no body: a reply queued on the first call closes the connection.
        if (!*request) {
            *request = &kNoBody;
            return MHD_YES;
        }
        if (*upload_size > 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        RequestDeadlines::disarm(deadline_of(c));
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)
            return self->serve_get(c, method, url);
        const Reply& page = self->replies.page(Body::NotFound);
        return self->reply(c, kNotFoundSlot, method, url, MHD_HTTP_NOT_FOUND, page.response.get(), page.size, {});
    }
    auto* post = static_cast<PostState*>(*request);
    if (!post) {
        auto owned = std::make_unique<PostState>();
        post = owned.get();
        *request = owned.release();  // on_completed takes it back
        post->deadline = std::chrono::steady_clock::now() + self->settings.request_timeout;
        post->client = self->client_of(c);
        // A client that asks first is told before it sends a body past the limit.
        const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (expect && strcasecmp(expect, "100-continue") == 0 && length &&
            std::strtoull(length, nullptr, 10) > kMaxBodyBytes)
            return self->refuse(c, url, Rejection::BodyTooLarge, post->client);
        return MHD_YES;
    }
    if (*upload_size > 0) {
        // Past the limit the body is only counted: it is read off the
        // connection all the same, so the connection stays usable.
        post->total += *upload_size;
        if (post->total <= kMaxBodyBytes) {
            post->body.append(upload_data, *upload_size);
        } else {
            std::string().swap(post->body);
        }
        *upload_size = 0;
        return MHD_YES;
    }
    if (post->submitted) return self->answer_post(c, url, *post);
    RequestDeadlines::disarm(deadline_of(c));
    return self->finish_post(c, url, *post);
}

void SiteServer::Impl::on_completed(void* cls, MHD_Connection* c, void** request, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    if (*request != &kNoBody) {
        const std::unique_ptr<PostState> post(static_cast<PostState*>(*request));
        // Counted from the hand-over to a worker until the answer is done.
        if (post && post->in_flight) self->post_settled();
    }
    *request = nullptr;
    // The next request on a kept-alive connection gets its own time.
    if (auto* entry = deadline_of(c))
        self->deadlines.rearm(entry, std::max<std::chrono::milliseconds>(self->settings.request_timeout,
                                                                          self->settings.idle_timeout));
}

void SiteServer::Impl::on_connection(void* cls, MHD_Connection* c, void** socket_context,
                                     MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        self->metrics.open_connections.fetch_add(1, std::memory_order_relaxed);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socket_context = info ? self->deadlines.opened(info->connect_fd) : nullptr;
        return;
    }
    self->metrics.open_connections.fetch_sub(1, std::memory_order_relaxed);
    if (*socket_context) {
        self->deadlines.closed(static_cast<RequestDeadlines::Entry*>(*socket_context));
        *socket_context = nullptr;
    }
}

int connections_for_open_files() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 16;
    const long long files = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long long>(lim.rlim_cur);
    return static_cast<int>(std::clamp(files - kReservedFiles, 16LL, 1LL << 20));
}

SiteServer::SiteServer(const SitePages& pages, MessageStore& store, ServerSettings settings)
    : impl_(std::make_unique<Impl>(pages, store, std::move(settings))) {}

SiteServer::~SiteServer() { stop(); }

void SiteServer::set_impressions(const std::string& gbk) { impl_->replies.set_impressions(gbk); }

Status SiteServer::start(UniqueFd listener) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const ServerSettings& s = impl_->settings;
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
    if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    impl_->daemon.reset(MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_request, impl_.get(),
        MHD_OPTION_LISTEN_SOCKET, listener.get(),
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(s.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(cap_of(s) + kShedRoom),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s.max_per_address),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.idle_timeout.count()),
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, impl_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, impl_.get(),
        MHD_OPTION_END));
    if (!impl_->daemon) return Error{ErrorKind::Failed, "the HTTP server did not start"};
    impl_->listener = std::move(listener);
    return {};
}

void SiteServer::stop() {
    if (!impl_->daemon) return;
    impl_->stopping = true;
    // The listener stays ours: quiesce hands it back, and it closes below.
    MHD_quiesce_daemon(impl_->daemon.get());
    // Every post in flight commits and its connection is resumed; the stop
    // waits until those answers have gone out.
    impl_->workers.stop();
    {
        std::unique_lock lock(impl_->flight_mutex);
        impl_->flight_done.wait_for(lock, kStopGrace, [this] { return impl_->in_flight == 0; });
    }
    impl_->daemon.reset();
    impl_->listener.reset();
}

}  // namespace qyx::site

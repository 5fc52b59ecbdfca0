#include "site/http/server.h"

#include <microhttpd.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/contract.h"
#include "site/common/log.h"
#include "site/content/form.h"
#include "site/content/routes.h"
#include "site/http/post_workers.h"
#include "site/http/replies.h"
#include "site/http/request_deadlines.h"

namespace qyx::site {

namespace {

// How long a stop waits for the answers to posts in flight.
constexpr std::chrono::seconds kStopGrace{5};

// The library's own cap stands this far above ours: at our cap a new
// connection is still taken, and sheds the longest waiting one.
constexpr int kShedRoom = 64;
// Files kept for the database, the log, the listener and the shedding room.
constexpr long long kReservedFiles = 64 + kShedRoom;

int cap_of(const ServerSettings& s) { return s.max_connections > 0 ? s.max_connections : connections_for_open_files(); }

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Control bytes a client sent must not reach the terminal of whoever reads the log.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

struct DaemonStop {
    void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using DaemonPtr = std::unique_ptr<MHD_Daemon, DaemonStop>;

// One feedback post, from its head to its reply.
struct PostState {
    // Answered by then whatever the store does: its request time limit,
    // counted from the head.
    Deadline deadline;
    std::string client;
    std::string body;
    std::size_t total = 0;
    bool submitted = false;
    bool in_flight = false;  // handed to a worker: counted until answered
    Status result = Error{ErrorKind::Unavailable, "the site is stopping"};  // set by a worker before it resumes
};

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

struct SiteServer::Impl {
    Impl(const SitePages& p, MessageStore& st, ServerSettings s)
        : settings(std::move(s)),
          store(st),
          limiter(settings.post_limit),
          deadlines(settings.request_timeout, static_cast<std::size_t>(cap_of(settings))),
          workers(settings.post_workers),
          replies(p),
          metrics(settings.metrics ? *settings.metrics : own_metrics) {}

    const ServerSettings settings;
    MessageStore& store;
    PostLimiter limiter;
    RequestDeadlines deadlines;
    PostWorkers workers;
    Replies replies;
    Metrics own_metrics;  // when the caller counts nothing
    Metrics& metrics;
    DaemonPtr daemon;
    UniqueFd listener;  // the library's until stop
    std::atomic<bool> stopping{false};
    std::atomic<bool> full_told{false};

    // Posts handed to a worker and not yet answered; stop waits for none.
    std::mutex flight_mutex;
    std::condition_variable flight_done;
    int in_flight = 0;

    // A store failure is logged when it differs from the last one, not once per post.
    std::mutex told_mutex;
    std::string last_told;

    std::string client_of(MHD_Connection* c) const;
    void count(MHD_Connection* c, const char* method, const char* url, unsigned status);
    MHD_Result reply(MHD_Connection* c, const char* method, const char* url, unsigned status,
                     MHD_Response* response, std::size_t size, const std::string& client);
    MHD_Result serve_get(MHD_Connection* c, const char* method, const char* url);
    MHD_Result finish_post(MHD_Connection* c, const char* url, PostState& post);
    MHD_Result answer_post(MHD_Connection* c, const char* url, PostState& post);
    MHD_Result refuse(MHD_Connection* c, const char* url, Rejection why, const std::string& client);
    void tell_store_failure(const std::string& text);
    void post_settled();

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char* version, const char* upload_data, size_t* upload_size,
                                 void** request);
    static void on_completed(void* cls, MHD_Connection* c, void** request, MHD_RequestTerminationCode);
    static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode code);
};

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

// A bounded label for the metrics, never the URL itself.
void SiteServer::Impl::count(MHD_Connection* c, const char* method, const char* url, unsigned status) {
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0 && std::strcmp(url, contract::kFeedbackPath) == 0) {
        metrics.count_request(kFeedbackSlot, status);
        switch (status) {
            case MHD_HTTP_OK: metrics.count_post(PostResult::Stored); break;
            case MHD_HTTP_INSUFFICIENT_STORAGE: metrics.count_post(PostResult::Full); break;
            case MHD_HTTP_SERVICE_UNAVAILABLE: metrics.count_post(PostResult::Unavailable); break;
            case MHD_HTTP_TOO_MANY_REQUESTS: metrics.count_post(PostResult::RateLimited); break;
            default: break;  // the form's rejections are counted by refuse()
        }
        return;
    }
    const Route& route = status == MHD_HTTP_NOT_FOUND ? kNotFoundRoute : route_of(c, url);
    metrics.count_request(&route == &kNotFoundRoute ? kNotFoundSlot : static_cast<std::size_t>(&route - kRoutes),
                          status);
}

MHD_Result SiteServer::Impl::reply(MHD_Connection* c, const char* method, const char* url, unsigned status,
                                   MHD_Response* response, std::size_t size, const std::string& client) {
    count(c, method, url, status);
    if (settings.access_log)
        log_printf(LogLevel::Info, "%s \"%s %s\" %u %zu", client.empty() ? client_of(c).c_str() : client.c_str(),
                   printable(method).c_str(), printable(url).c_str(), status, size);
    return MHD_queue_response(c, status, response);
}

MHD_Result SiteServer::Impl::refuse(MHD_Connection* c, const char* url, Rejection why,
                                    const std::string& client) {
    const Reply& page = replies.rejected(why);
    metrics.count_rejection(why);
    if (settings.access_log) log_printf(LogLevel::Info, "%s post rejected: %s", client.c_str(), reason_text(why));
    return reply(c, "POST", url, static_cast<unsigned>(http_status(why)), page.response.get(), page.size, client);
}

MHD_Result SiteServer::Impl::serve_get(MHD_Connection* c, const char* method, const char* url) {
    const Route* found = &route_of(c, url);
    if (found->body == Body::Screenshot && !replies.has_screenshot()) found = &kNotFoundRoute;
    const Route& route = *found;
    const unsigned status = route.body == Body::NotFound ? MHD_HTTP_NOT_FOUND : MHD_HTTP_OK;
    if (route.body == Body::Impressions) {
        const std::shared_ptr<const Reply> page = replies.impressions();
        return reply(c, method, url, status, page->response.get(), page->size, {});
    }
    const Reply& page = replies.page(route.body);
    return reply(c, method, url, status, page.response.get(), page.size, {});
}

// The whole body is in: check it, then hand it to a worker and suspend the
// connection until its commit is done.
MHD_Result SiteServer::Impl::finish_post(MHD_Connection* c, const char* url, PostState& post) {
    if (post.total > kMaxBodyBytes) return refuse(c, url, Rejection::BodyTooLarge, post.client);
    const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!is_form_content_type(type ? type : "")) return refuse(c, url, Rejection::WrongContentType, post.client);
    auto parsed = parse_feedback_form(post.body);
    if (!parsed) return refuse(c, url, parsed.error(), post.client);

    if (const auto wait = limiter.take(post.client); wait.count() > 0) {
        ResponsePtr r(MHD_create_response_from_buffer(replies.too_many_body.size(),
                                                      const_cast<char*>(replies.too_many_body.data()),
                                                      MHD_RESPMEM_PERSISTENT));
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, std::string(kGbkHtml).c_str());
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string((wait.count() + 999) / 1000).c_str());
        return reply(c, "POST", url, MHD_HTTP_TOO_MANY_REQUESTS, r.get(), replies.too_many_body.size(), post.client);
    }

    post.submitted = true;
    if (stopping) return answer_post(c, url, post);  // refused: the site is stopping
    NewMessage message{now_ms(), post.client, std::move(parsed->name), std::move(parsed->message)};
    std::string().swap(post.body);
    {
        std::lock_guard lock(flight_mutex);
        ++in_flight;
    }
    metrics.held_connections.fetch_add(1, std::memory_order_relaxed);
    post.in_flight = true;
    MHD_suspend_connection(c);
    const bool queued = workers.submit([this, c, &post, m = std::move(message)] {
        post.result = store.add(m, post.deadline);
        MHD_resume_connection(c);
    });
    if (!queued) MHD_resume_connection(c);  // stopping: answered as not stored
    return MHD_YES;
}

void SiteServer::Impl::tell_store_failure(const std::string& text) {
    std::lock_guard lock(told_mutex);
    if (text == last_told) return;
    last_told = text;
    log_printf(LogLevel::Err, "store: %s", text.c_str());
}

MHD_Result SiteServer::Impl::answer_post(MHD_Connection* c, const char* url, PostState& post) {
    if (post.result) {
        const Reply& page = replies.accepted;
        return reply(c, "POST", url, MHD_HTTP_OK, page.response.get(), page.size, post.client);
    }
    if (post.result.error().kind == ErrorKind::Full) {
        if (!full_told.exchange(true))
            log_line(LogLevel::Warning,
                     "the feedback store is full: posts are refused with 507 until it has room (said once)");
        const Reply& page = replies.store_full;
        return reply(c, "POST", url, MHD_HTTP_INSUFFICIENT_STORAGE, page.response.get(), page.size, post.client);
    }
    if (post.result.error().kind == ErrorKind::Unknown) {
        // Said for every such post: whoever reads the log may find it stored
        // although its sender was told it was not.
        log_printf(LogLevel::Warning, "%s post answered 503 with its outcome unknown, it may yet be stored: %s",
                   post.client.c_str(), post.result.error().text.c_str());
    } else if (!stopping) {
        tell_store_failure(post.result.error().text);
    }
    const Reply& page = replies.store_failed;
    return reply(c, "POST", url, MHD_HTTP_SERVICE_UNAVAILABLE, page.response.get(), page.size, post.client);
}

void SiteServer::Impl::post_settled() {
    {
        std::lock_guard lock(flight_mutex);
        --in_flight;
    }
    metrics.held_connections.fetch_sub(1, std::memory_order_relaxed);
    flight_done.notify_all();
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
        return self->reply(c, method, url, MHD_HTTP_NOT_FOUND, page.response.get(), page.size, {});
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

/*
 * Serves the site over libmicrohttpd. GET and HEAD are answered from prebuilt Page replies, while
 * POSTs to the feedback path are collected, checked and rate-limited, then committed on a worker
 * thread with the connection suspended. on_request is called several times per request, and the
 * per-request state in *request (kNoBody or a PostState) is freed by on_completed. Deadline
 * entries live in each connection's socket context, opened and closed by on_connection. stop
 * quiesces the listener, drains the workers, then stops the daemon.
 */
#include "site/server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/contract.h"
#include "site/form.h"
#include "site/post_workers.h"
#include "site/request_deadlines.h"

namespace qyx::site {

namespace {

constexpr char kGbkHtml[] = "text/html; charset=gbk";
constexpr char kUtf8Html[] = "text/html; charset=utf-8";

// "/?gengduo" is served at "/" when the query holds the key "gengduo".
constexpr std::string_view kMoreSoftware = contract::kMoreSoftwarePath;
// The part before '?' ("/" for "/?gengduo"); the part after it is the GET argument key.
const std::string_view kRootPath = kMoreSoftware.substr(0, kMoreSoftware.find('?'));
const std::string_view kMoreSoftwareKey = kMoreSoftware.substr(kMoreSoftware.find('?') + 1);

std::int64_t now_ms() {
    using namespace std::chrono;
    // Wall-clock milliseconds since the epoch, stored as the message's received_ms.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string timestamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // "%Y-%m-%d %H:%M:%S" yields 19 characters, well within 32.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Control bytes a client sent must not reach the terminal of whoever reads the log.
std::string printable(std::string_view text) {
    std::string out(text);
    // Bytes at or above 0x80 are kept, so GBK or UTF-8 text passes through unchanged.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Used for replies built per request, such as 429. Queueing takes the library's own reference, so
// destroying after queueing is allowed.
struct ResponseFree {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseFree>;

// A reply body made once and sent many times; the library keeps its own copy
// and counts references, so a reply in flight outlives a replaced page.
struct Page {
    // MHD_RESPMEM_MUST_COPY makes the library copy the body, so the caller's string need not
    // outlive the Page.
    Page(const std::string& body, const char* type)
        : response(MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                   MHD_RESPMEM_MUST_COPY)),
          size(body.size()) {
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, type);
    }
    ResponsePtr response;
    std::size_t size;
};

// One feedback post, from its head to its reply.
struct PostState {
    std::string client;
    std::string body;
    // Counts every body byte received, including those past kMaxBodyBytes that are not kept in
    // body.
    std::size_t total = 0;
    // Set once finish_post has handed the post off, or found the server stopping. The call after
    // resume then goes straight to answer_post.
    bool submitted = false;
    AddResult result = AddResult::Failed;  // written by a worker before it resumes the connection
};

// What a request other than a post carries between the library's calls.
char kNoBody;

// refuse indexes rejected by the Rejection's numeric value. Entry k must therefore be the
// Rejection whose value is k, or the wrong page is sent.
constexpr std::array kRejections = {
    Rejection::WrongContentType, Rejection::BodyTooLarge, Rejection::MalformedPercent,
    Rejection::RepeatedField,    Rejection::EmptyMessage, Rejection::NameTooLong,
    Rejection::MessageTooLong,
};

}  // namespace

// Binds only the first address getaddrinfo returns. On a resolver failure err is 0, since there is
// no errno; otherwise err holds errno. Returns the listening fd, or -1.
int open_listener(const std::string& host, int port, std::string& error, int& err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        err = 0;
        error = gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        error = std::strerror(err);
        return -1;
    }
    int yes = 1;
    // SO_REUSEADDR lets a restarted site bind while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        err = errno;
        error = err == EADDRINUSE ? "the port is already in use (is another site running?)" : std::strerror(err);
        close(fd);
        return -1;
    }
    return fd;
}

// Reads back the bound port, which is how a port-0 listen learns its port; 0 if getsockname fails.
// The stored port is in network byte order, hence ntohs.
int listener_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

struct SiteServer::Impl {
    Impl(const SitePages& p, MessageStore& st, ServerSettings s)
        : settings(std::move(s)),
          store(st),
          limiter(settings.post_limit),
          deadlines(settings.request_timeout),
          workers(settings.post_workers),
          accepted(p.accepted, kGbkHtml),
          store_failed(p.store_failed, kGbkHtml),
          store_full(p.store_full, kGbkHtml),
          too_many_body(p.too_many),
          yinxiang(p.yinxiang, kUtf8Html),
          gengduo(p.gengduo, kUtf8Html),
          home(p.home, kUtf8Html),
          not_found(p.not_found, kUtf8Html),
          rejected{Page(rejected_page(kRejections[0]), kGbkHtml), Page(rejected_page(kRejections[1]), kGbkHtml),
                   Page(rejected_page(kRejections[2]), kGbkHtml), Page(rejected_page(kRejections[3]), kGbkHtml),
                   Page(rejected_page(kRejections[4]), kGbkHtml), Page(rejected_page(kRejections[5]), kGbkHtml),
                   Page(rejected_page(kRejections[6]), kGbkHtml)} {
        // Not stored: the database is down or changing hands; a retry soon may land.
        MHD_add_response_header(store_failed.response.get(), MHD_HTTP_HEADER_RETRY_AFTER, "5");
    }

    const ServerSettings settings;
    MessageStore& store;
    PostLimiter limiter;
    RequestDeadlines deadlines;
    PostWorkers workers;
    MHD_Daemon* daemon = nullptr;
    // Set by stop so that posts arriving from then on are answered as not stored.
    std::atomic<bool> stopping{false};
    // Makes the full-store warning appear once per run.
    std::atomic<bool> full_told{false};

    // set_impressions swaps this while daemon threads load it. A thread holding the old pointer
    // keeps that Page alive until it has queued its reply.
    std::atomic<std::shared_ptr<const Page>> impressions;
    const Page accepted, store_failed, store_full;
    const std::string too_many_body;
    const Page yinxiang, gengduo, home, not_found;
    const std::array<Page, kRejections.size()> rejected;

    std::string client_of(MHD_Connection* c) const;
    MHD_Result reply(MHD_Connection* c, const char* method, const char* url, unsigned status,
                     MHD_Response* response, std::size_t size, const std::string& client);
    MHD_Result serve_get(MHD_Connection* c, const char* method, const char* url);
    MHD_Result finish_post(MHD_Connection* c, const char* url, PostState& post);
    MHD_Result answer_post(MHD_Connection* c, const char* url, PostState& post);
    MHD_Result refuse(MHD_Connection* c, const char* url, Rejection why, const std::string& client);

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
    // X-Forwarded-For is read only when the direct peer is a listed proxy. Any other client's
    // header is ignored and its socket address is used.
    if (settings.trusted_proxies.empty() || !settings.trusted_proxies.contains(*peer)) return peer->text();
    // Every X-Forwarded-For line in order, as one list.
    std::string forwarded;
    // Joins repeated header lines with commas: lines "a" and "b, c" become "a,b, c".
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

MHD_Result SiteServer::Impl::reply(MHD_Connection* c, const char* method, const char* url, unsigned status,
                                   MHD_Response* response, std::size_t size, const std::string& client) {
    // An empty client means "look it up". GET replies pass {}, so client_of runs for them only
    // when logging.
    if (settings.access_log)
        std::fprintf(stderr, "%s %s \"%s %s\" %u %zu\n", timestamp().c_str(),
                     client.empty() ? client_of(c).c_str() : client.c_str(), printable(method).c_str(),
                     printable(url).c_str(), status, size);
    // Queueing takes its own reference to the response, so the caller may release its pointer
    // afterwards.
    return MHD_queue_response(c, status, response);
}

MHD_Result SiteServer::Impl::refuse(MHD_Connection* c, const char* url, Rejection why,
                                    const std::string& client) {
    const Page& page = rejected[static_cast<std::size_t>(why)];
    if (settings.access_log)
        std::fprintf(stderr, "%s %s post rejected: %s\n", timestamp().c_str(), client.c_str(), reason_text(why));
    return reply(c, "POST", url, static_cast<unsigned>(http_status(why)), page.response.get(), page.size, client);
}

MHD_Result SiteServer::Impl::serve_get(MHD_Connection* c, const char* method, const char* url) {
    const std::string_view path = url;
    if (path == contract::kImpressionsPath) {
        const std::shared_ptr<const Page> page = impressions.load();
        return reply(c, method, url, MHD_HTTP_OK, page->response.get(), page->size, {});
    }
    const Page* page = &not_found;
    if (path == contract::kVisitPath) {
        page = &yinxiang;
    } else if (path == kRootPath) {
        const std::string key(kMoreSoftwareKey);
        const bool more = MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, key.data(), key.size(),
                                                        nullptr, nullptr) == MHD_YES;
        page = more ? &gengduo : &home;
    }
    const unsigned status = page == &not_found ? MHD_HTTP_NOT_FOUND : MHD_HTTP_OK;
    return reply(c, method, url, status, page->response.get(), page->size, {});
}

// The whole body is in: check it, then hand it to a worker and suspend the
// connection until its commit is done.
MHD_Result SiteServer::Impl::finish_post(MHD_Connection* c, const char* url, PostState& post) {
    // Checks run in order: size, then content type, then form. The first failure decides the
    // reply.
    if (post.total > kMaxBodyBytes) return refuse(c, url, Rejection::BodyTooLarge, post.client);
    const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!is_form_content_type(type ? type : "")) return refuse(c, url, Rejection::WrongContentType, post.client);
    auto parsed = parse_feedback_form(post.body);
    if (auto* why = std::get_if<Rejection>(&parsed)) return refuse(c, url, *why, post.client);

    // Only well-formed posts reach the limiter. The wait is rounded up to whole seconds: 1 ms and
    // 1000 ms both give Retry-After 1, and 1001 ms gives 2.
    if (const auto wait = limiter.take(post.client); wait.count() > 0) {
        // too_many_body lives as long as Impl, so it is not copied. The Retry-After value changes
        // each time, so a fresh response is built.
        ResponsePtr r(MHD_create_response_from_buffer(too_many_body.size(), const_cast<char*>(too_many_body.data()),
                                                      MHD_RESPMEM_PERSISTENT));
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, kGbkHtml);
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string((wait.count() + 999) / 1000).c_str());
        return reply(c, "POST", url, MHD_HTTP_TOO_MANY_REQUESTS, r.get(), too_many_body.size(), post.client);
    }

    auto& form = std::get<Feedback>(parsed);
    post.submitted = true;
    // While stopping, nothing is queued: the reply is 503 at once.
    if (stopping) return answer_post(c, url, post);  // result stays Failed
    NewMessage message{now_ms(), post.client, std::move(form.name), std::move(form.message)};
    // The parsed fields now hold the message, so the raw body's memory is released before the
    // wait.
    std::string().swap(post.body);
    // Suspended before submit, so a fast worker cannot resume before the suspend. The worker
    // writes to post by reference; post lives in *request until on_completed.
    MHD_suspend_connection(c);
    const bool queued = workers.submit([this, c, &post, m = std::move(message)]() mutable {
        post.result = store.add(std::move(m));
        MHD_resume_connection(c);
    });
    // A refused submit leaves result as Failed, and the resumed request is answered 503.
    if (!queued) MHD_resume_connection(c);  // stopping: answered as not stored
    // Returns with no reply queued. After resume the library calls on_request again with no
    // upload, and submitted routes that call to answer_post.
    return MHD_YES;
}

MHD_Result SiteServer::Impl::answer_post(MHD_Connection* c, const char* url, PostState& post) {
    // Stored gives 200 with the page holding the acceptance marker. Full gives 507. Failed gives
    // 503 with Retry-After 5.
    switch (post.result) {
        case AddResult::Stored:
            return reply(c, "POST", url, MHD_HTTP_OK, accepted.response.get(), accepted.size, post.client);
        case AddResult::Full:
            if (!full_told.exchange(true))
                std::fprintf(stderr,
                             "%s the feedback store is full: posts are refused with 507 until it has room "
                             "(said once)\n",
                             timestamp().c_str());
            return reply(c, "POST", url, MHD_HTTP_INSUFFICIENT_STORAGE, store_full.response.get(), store_full.size,
                         post.client);
        case AddResult::Failed:
            break;
    }
    return reply(c, "POST", url, MHD_HTTP_SERVICE_UNAVAILABLE, store_failed.response.get(), store_failed.size,
                 post.client);
}

MHD_Result SiteServer::Impl::on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                        const char*, const char* upload_data, size_t* upload_size,
                                        void** request) {
    auto* self = static_cast<Impl*>(cls);
    // A POST to any other path is not a post here. Its body is drained and it gets 404.
    const bool is_post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0 &&
                         std::strcmp(url, contract::kFeedbackPath) == 0;
    if (!is_post) {
        // Answered on the second call, once the library knows the request
        // carries no body: a reply queued on the first call closes the connection.
        if (!*request) {
            *request = &kNoBody;
            return MHD_YES;
        }
        // A body sent with a non-post is read and dropped, keeping a kept-alive connection in
        // step.
        if (*upload_size > 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        // The whole request is in, so its deadline no longer applies while the reply goes out.
        if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
            RequestDeadlines::disarm(static_cast<RequestDeadlines::Entry*>(info->socket_context));
        // HEAD gets the same response as GET; the library leaves out the body.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)
            return self->serve_get(c, method, url);
        return self->reply(c, method, url, MHD_HTTP_NOT_FOUND, self->not_found.response.get(),
                           self->not_found.size, {});
    }
    auto* post = static_cast<PostState*>(*request);
    if (!post) {
        // First call for a post, with only the headers in. The state is freed in on_completed.
        post = new PostState;
        *request = post;
        post->client = self->client_of(c);
        // A client that asks first is told before it sends a body past the limit.
        const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // Refused before any body arrives when the client waits for 100-continue and declares a
        // length over the limit. A Content-Length that is not a number parses as 0 and is left to
        // the byte count.
        if (expect && strcasecmp(expect, "100-continue") == 0 && length &&
            std::strtoull(length, nullptr, 10) > kMaxBodyBytes)
            return self->refuse(c, url, Rejection::BodyTooLarge, post->client);
        return MHD_YES;
    }
    if (*upload_size > 0) {
        // Past the limit the body is only counted: it is read off the
        // connection all the same, so the connection stays usable.
        post->total += *upload_size;
        // Once total passes the limit, body is emptied and stays empty; finish_post then refuses
        // by total.
        if (post->total <= kMaxBodyBytes) {
            post->body.append(upload_data, *upload_size);
        } else {
            std::string().swap(post->body);
        }
        *upload_size = 0;
        return MHD_YES;
    }
    // The call after a worker resumed the connection.
    if (post->submitted) return self->answer_post(c, url, *post);
    if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
        RequestDeadlines::disarm(static_cast<RequestDeadlines::Entry*>(info->socket_context));
    // The last call with no upload: the whole body is in.
    return self->finish_post(c, url, *post);
}

void SiteServer::Impl::on_completed(void* cls, MHD_Connection* c, void** request, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    // The kNoBody sentinel is not heap memory and is skipped; a null request deletes nothing.
    if (*request != &kNoBody) delete static_cast<PostState*>(*request);
    *request = nullptr;
    // The next request on a kept-alive connection gets its own time.
    if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT); info && info->socket_context)
        self->deadlines.rearm(static_cast<RequestDeadlines::Entry*>(info->socket_context),
                              std::max<std::chrono::milliseconds>(self->settings.request_timeout,
                                                                  self->settings.idle_timeout));
}

void SiteServer::Impl::on_connection(void* cls, MHD_Connection* c, void** socket_context,
                                     MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    // A new connection gets a deadline entry for its fd, or null without connection info; any
    // other notification releases the entry.
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socket_context = info ? self->deadlines.opened(info->connect_fd) : nullptr;
    } else if (*socket_context) {
        self->deadlines.closed(static_cast<RequestDeadlines::Entry*>(*socket_context));
        *socket_context = nullptr;
    }
}

SiteServer::SiteServer(const SitePages& pages, MessageStore& store, ServerSettings settings)
    : impl_(std::make_unique<Impl>(pages, store, std::move(settings))) {}

SiteServer::~SiteServer() { stop(); }

void SiteServer::set_impressions(const std::string& gbk) {
    // Each call builds a new Page with its own copy of the body.
    impl_->impressions.store(std::make_shared<const Page>(gbk, kGbkHtml));
}

bool SiteServer::start(int listen_fd, std::string& error) {
    // An empty page is installed when none was set, so serve_get never loads a null pointer.
    if (!impl_->impressions.load()) set_impressions(std::string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The listening socket's address family decides whether MHD_USE_IPv6 is set.
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const ServerSettings& s = impl_->settings;
    // MHD_ALLOW_SUSPEND_RESUME is needed for finish_post's suspend while a worker commits.
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
    if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    impl_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_request, impl_.get(),
        MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(s.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.max_connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s.max_per_address),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.idle_timeout.count()),
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, impl_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, impl_.get(),
        MHD_OPTION_END);
    if (!impl_->daemon) {
        // The listening fd is closed on failure, so the caller must not use it again.
        close(listen_fd);
        error = "the HTTP server did not start";
        return false;
    }
    return true;
}

void SiteServer::stop() {
    // Without a running daemon this returns at once, so the destructor after a failed start, or a
    // second stop, does nothing.
    if (!impl_->daemon) return;
    impl_->stopping = true;
    // Stops accepting new connections and returns the listening fd, closed only after the daemon
    // has stopped.
    const int listen_fd = MHD_quiesce_daemon(impl_->daemon);
    // Every post in flight commits and its connection is resumed; a short
    // grace lets those replies go out before the connections close.
    impl_->workers.stop();
    // The 100 ms grace is for replies of resumed posts to be written out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
    if (listen_fd >= 0) close(listen_fd);
}

}  // namespace qyx::site

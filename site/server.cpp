#include "site/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qyx::site {

namespace {

constexpr char kGbkHtml[] = "text/html; charset=gbk";
constexpr char kUtf8Html[] = "text/html; charset=utf-8";

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string timestamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The request target as the log shows it: control bytes a client sent must
// not reach the terminal of whoever reads the log.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

void reject(const httplib::Request& req, httplib::Response& res, Rejection why, bool log) {
    res.status = http_status(why);
    res.set_content(rejected_page(why), kGbkHtml);
    if (log)
        std::fprintf(stderr, "%s %s post rejected: %s\n", timestamp().c_str(), req.remote_addr.c_str(),
                     reason_text(why));
}

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which lets
// a second site bind the same port silently instead of failing.
void socket_options(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted sockets inherit it; headers and body go out in separate writes.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace

bool SiteServer::widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

void configure_server(httplib::Server& server, const SitePages& pages, FeedbackStore& store,
                      const ServerSettings& settings) {
    const int threads = settings.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server.set_socket_options(socket_options);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(10);
    server.set_write_timeout(10);

    if (settings.access_log) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s \"%s %s\" %d %zu\n", timestamp().c_str(), req.remote_addr.c_str(),
                         printable(req.method).c_str(), printable(req.target).c_str(), res.status,
                         res.body.size());
        });
    }

    server.Get(kImpressionsPath, [&pages](const httplib::Request&, httplib::Response& res) {
        res.set_content(pages.impressions, kGbkHtml);
    });
    server.Get("/yinxiang", [&pages](const httplib::Request&, httplib::Response& res) {
        res.set_content(pages.yinxiang, kUtf8Html);
    });
    server.Get("/", [&pages](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_param("gengduo") ? pages.gengduo : pages.home, kUtf8Html);
    });

    // A client that announces a body past the limit is answered before it sends it.
    const bool log = settings.access_log;
    server.set_expect_100_continue_handler([log](const httplib::Request& req, httplib::Response& res) {
        if (req.path == kFeedbackPath &&
            req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
            reject(req, res, Rejection::BodyTooLarge, log);
            return res.status;
        }
        return 100;
    });

    server.Post(kFeedbackPath, [&pages, &store, log](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
        // The whole body is read off the connection even when it is refused
        // (past the limit only counted, not kept): the library keeps the
        // connection open after any reply and would take unread bytes for the
        // next request.
        if (req.is_multipart_form_data()) {
            // The library reads such a body only through its multipart parser.
            reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, size_t) { return true; });
            return reject(req, res, Rejection::WrongContentType, log);
        }
        std::string body;
        std::size_t total = 0;
        // HTTP/1.1 gives a request with neither header an empty body; the
        // library would wait for the client to close instead.
        const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        const bool read_all = !has_body || reader([&](const char* data, size_t n) {
            total += n;
            if (total > kMaxBodyBytes) {
                std::string().swap(body);
            } else {
                body.append(data, n);
            }
            return true;
        });
        if (!read_all) {  // the client went away or stalled; nobody reads a reply
            res.status = 400;
            return;
        }
        if (total > kMaxBodyBytes) return reject(req, res, Rejection::BodyTooLarge, log);
        if (!is_form_content_type(req.get_header_value("Content-Type")))
            return reject(req, res, Rejection::WrongContentType, log);

        auto parsed = parse_feedback_form(body);
        if (auto* why = std::get_if<Rejection>(&parsed)) return reject(req, res, *why, log);
        auto& form = std::get<Feedback>(parsed);
        NewMessage message{now_ms(), req.remote_addr, std::move(form.name), std::move(form.message)};
        if (store.add(std::move(message))) {
            res.set_content(pages.accepted, kGbkHtml);
        } else {
            res.status = 503;
            res.set_content(pages.store_failed, kGbkHtml);
        }
    });

    server.set_error_handler([&pages](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404) res.set_content(pages.not_found, kUtf8Html);
    });
}

}  // namespace qyx::site

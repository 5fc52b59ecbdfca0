/*
 * Test helpers that run the site in two ways and talk to it over loopback TCP. LocalSite builds
 * the pages, a SQLite store in a ScratchDir and a SiteServer in this process, listening on port 0
 * and then reading back the port it got. SiteProcess and run_site start the built binary instead
 * and capture its output through a pipe or files. HttpClient keeps one connection per source
 * address, writes HTTP/1.1 requests by hand and splits replies by Content-Length, keeping bytes
 * past a reply for the next one. raw_exchange, open_raw and closed_within use bare sockets, and
 * every wait runs against a steady_clock deadline with poll.
 */
#include "site_fixture.h"

#include <arpa/inet.h>
#include <strings.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/contract.h"
#include "site/content/impressions.h"

extern char** environ;

namespace qyx::site::testing {

// mkdtemp replaces the trailing XXXXXX inside tmpl's own buffer, so after the call tmpl names the
// folder it created.
ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyx-site-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A missing or unreadable file gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Throws the loader's error text, so a LocalSite fails at construction when the data file cannot
// be built into a page.
std::string shipped_impressions() {
    auto page = load_impressions_page(QYX_SITE_DATA_FILE);
    if (!page) throw std::runtime_error(page.error().text);
    return *page;
}

// Names are compared without regard to case, and the first match wins when a header repeats.
std::string Reply::get_header_value(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

namespace {

// Binding to `source` before connecting makes the server see that address as the peer. Its port
// stays 0, so the kernel picks one. Returns -1 when either bind or connect fails.
int connect_from(int port, const std::string& source) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// No socket is opened here; the first request connects.
HttpClient::HttpClient(int port, std::string source) : port_(port), source_(std::move(source)) {}

HttpClient::~HttpClient() {
    if (fd_ >= 0) close(fd_);
}

// fd_ is swapped for -1 so that only the new object closes the socket.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : port_(other.port_), source_(std::move(other.source_)), fd_(std::exchange(other.fd_, -1)),
      timeout_ms_(other.timeout_ms_) {}

// Buffered bytes belong to the old connection, so they are dropped with it.
bool HttpClient::connect_now() {
    if (fd_ >= 0) close(fd_);
    pending_.clear();
    fd_ = connect_from(port_, source_);
    return fd_ >= 0;
}

// Each header in extra_headers must end in CRLF, because the final CRLF here is what closes the
// head.
HttpResult HttpClient::Get(const std::string& path, const std::string& extra_headers) {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
}

// Content-Length is body.size() in bytes.
HttpResult HttpClient::Post(const std::string& path, const std::string& body, const std::string& content_type,
                        const std::string& extra_headers) {
    return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
                    body);
}

// Makes at most two passes. A pass that had to connect gives up on failure, while a pass on a kept
// connection drops it and tries once more on a new one.
HttpResult HttpClient::exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = fd_ < 0;
        if (fresh && !connect_now()) return std::nullopt;
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Even a short send may have drawn a reply (a refusal before the body).
        HttpResult r = read_reply();
        if (r) return r;
        // After a failed read the stream position is unknown, so the socket is dropped rather than
        // reused.
        close(fd_);
        fd_ = -1;
        if (fresh) return std::nullopt;  // a kept connection may have been closed under us: once more
    }
    return std::nullopt;
}

// Works on pending_, so bytes left over from the previous reply are parsed first.
HttpResult HttpClient::read_reply() {
    std::string& got = pending_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            Reply reply;
            std::istringstream head(got.substr(0, head_end));
            std::string line;
            std::getline(head, line);
            // "HTTP/1.1 200" is 12 characters, so a shorter first line cannot hold a status.
            if (line.size() < 12) return std::nullopt;
            // Offset 9 skips "HTTP/1.1 ". atoi stops at the space before the reason phrase, so
            // "HTTP/1.1 404 Not Found" gives 404.
            reply.status = std::atoi(line.c_str() + 9);
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                reply.headers.emplace_back(line.substr(0, colon), value);
            }
            // A "0" is put in front so that a missing header parses as 0. "42" becomes "042",
            // which is still 42.
            const std::size_t length = std::stoul("0" + reply.get_header_value("Content-Length"));
            // An interim 100 reply is dropped along with its head, and parsing starts again on
            // what follows it.
            if (reply.status == 100) {
                got.erase(0, head_end + 4);
                continue;
            }
            // The reply is returned only when the whole body is buffered; otherwise control falls
            // through to read more.
            if (got.size() >= head_end + 4 + length) {
                reply.body = got.substr(head_end + 4, length);
                got.erase(0, head_end + 4 + length);
                // Once the server says it will close, the socket and any trailing bytes are
                // discarded, so the next request connects afresh.
                if (strcasecmp(reply.get_header_value("Connection").c_str(), "close") == 0) {
                    close(fd_);
                    fd_ = -1;
                    got.clear();
                }
                return reply;
            }
        }
        // The time left is worked out again on each pass, so all reads together stay within
        // timeout_ms_.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[16384];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A close or error before the reply is complete gives nullopt, and exchange then drops the
        // connection.
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The send result is not checked. The caller owns the returned descriptor and must close it; it is
// -1 on failure.
int open_raw(int port, const std::string& bytes, const std::string& source) {
    const int fd = connect_from(port, source);
    if (fd >= 0 && !bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// Data that arrives is read and thrown away, and the loop waits on until the connection ends or
// time runs out.
bool closed_within(int fd, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // recv returns 0 on an orderly close. Any error other than EAGAIN, such as a reset, also
        // counts as closed.
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
}

ServerSettings quiet_settings() {
    ServerSettings s;
    s.access_log = false;
    s.post_limit.enabled = false;
    return s;
}

// The order matters here. The store must exist before the server, which takes a reference to it,
// and the port must be read before the listener is moved into start.
LocalSite::LocalSite(std::chrono::milliseconds busy_timeout, ServerSettings settings, StoreSettings store)
    : pages_(make_fixed_pages()) {
    std::string error;
    store_ = take(SqliteStore::open(db_path(), store, busy_timeout), error);
    if (!store_) throw std::runtime_error(error);
    server_ = std::make_unique<SiteServer>(pages_, *store_, std::move(settings));
    server_->set_impressions(shipped_impressions());
    // Port 0 lets the system pick a free port.
    auto listener = open_listener("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().text);
    port_ = listener_port(listener->get());
    if (!ok(server_->start(std::move(*listener)), error)) throw std::runtime_error(error);
}

// The server stops before the members are destroyed. dir_ is declared first, so the scratch folder
// is removed last, after the store.
LocalSite::~LocalSite() { server_->stop(); }

HttpClient LocalSite::client(const std::string& source) const {
    HttpClient c(port_, source);
    // set_read_timeout takes seconds, so this is 10 s per reply.
    c.set_read_timeout(10);
    return c;
}

std::vector<StoredMessage> LocalSite::stored() const { return read_stored(db_path()); }

// Opens its own connection with default settings, so it sees only what the site has committed.
std::vector<StoredMessage> read_stored(const std::string& db_path) {
    std::string error;
    auto store = take(SqliteStore::open(db_path, StoreSettings{}), error);
    if (!store) throw std::runtime_error(error);
    std::vector<StoredMessage> rows;
    if (!ok(store->read(MessageQuery{}, [&](const StoredMessage& m) { rows.push_back(m); }), error))
        throw std::runtime_error(error);
    return rows;
}

HttpResult post_form(HttpClient& client, const std::string& body, const std::string& content_type) {
    return client.Post(contract::kFeedbackPath, body, content_type);
}

bool has_marker(const HttpResult& r) {
    return r && r->body.find(kMarker) != std::string::npos;
}

// Unlike HttpClient, it does not bind a source address, and a short send counts as failure.
RawReply raw_exchange(int port, const std::string& request, int timeout_ms) {
    RawReply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return reply;
    }
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const std::string head = got.substr(0, head_end);
            std::size_t length = 0;
            // Only this exact spelling and spacing is recognised. Without it the body is taken to
            // be empty.
            const std::size_t cl = head.find("Content-Length: ");
            if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
            if (got.size() >= head_end + 4 + length) {
                // status_line is filled only once the whole reply has arrived; on a timeout or
                // early close it stays empty.
                reply.status_line = head.substr(0, head.find("\r\n"));
                reply.body = got.substr(head_end + 4, length);
                break;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

SiteProcess::SiteProcess(std::vector<std::string> args, const std::vector<std::string>& env) {
    err_path_ = dir_.file("stderr.txt");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child opens the stderr file itself. The parent reads it later by path through
    // stderr_text.
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), QYX_SITE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    auto name_of = [](const std::string& v) { return v.substr(0, v.find('=')); };
    // Drops inherited variables whose name appears in `env`. Then only entries with '=' are added,
    // so {"A=1", "B"} sets A and removes B.
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        bool changed = false;
        for (const std::string& c : env) changed = changed || name_of(c) == name_of(var);
        if (!changed) vars.push_back(var);
    }
    for (const std::string& c : env)
        if (c.find('=') != std::string::npos) vars.push_back(c);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, QYX_SITE_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its copy of the write end, so reads on out_fd_ see end of file once the
    // child exits.
    close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the site");
}

SiteProcess::~SiteProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

// Only the first stdout line is examined. If it does not start with the prefix, the result is 0 at
// once.
int SiteProcess::wait_listening(int timeout_ms) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return 0;
        seen.append(buf, static_cast<std::size_t>(n));
        const std::size_t nl = seen.find('\n');
        if (nl == std::string::npos) continue;
        const std::string line = seen.substr(0, nl);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) != 0) return 0;
        return std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    return 0;
}

void SiteProcess::kill_hard() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void SiteProcess::send_signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

// Rereads the whole stderr file every 20 ms until the text shows up.
bool SiteProcess::wait_stderr(const std::string& text, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (stderr_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sets pid_ to -1 once the child is reaped, so the destructor and kill calls no longer signal that
// pid.
int SiteProcess::wait_exit(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A child killed by SIGTERM (15) gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string SiteProcess::stderr_text() const { return read_file(err_path_); }

// Builds one shell command line. The `before` words go in unquoted so they can carry options, and
// each argument is single-quoted.
RunResult run_site(const std::vector<std::string>& args, const std::vector<std::string>& before) {
    ScratchDir dir;
    std::string cmd;
    for (const auto& b : before) cmd += b + " ";
    cmd += QYX_SITE_BINARY;
    for (const auto& a : args) {
        cmd += " '";
        // An embedded quote closes the quoted text, adds an escaped quote and opens it again, so
        // it's becomes 'it'\''s'.
        for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += "'";
    }
    // stdin comes from /dev/null so the child never waits on the test's terminal.
    cmd += " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
    const int status = std::system(cmd.c_str());
    RunResult r;
    // -1 when the shell did not end normally, for example when it was killed by a signal.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

}  // namespace qyx::site::testing

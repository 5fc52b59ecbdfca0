#include "site_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "site/impressions.h"

extern char** environ;

namespace qyx::site::testing {

ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qyx-site-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

SitePages shipped_pages() {
    auto list = read_impressions(QYX_SITE_DATA_FILE);
    auto page = build_impressions_page(std::get<ImpressionList>(list), QYX_SITE_DATA_FILE);
    SitePages pages = make_fixed_pages();
    pages.impressions = std::get<std::string>(page);
    return pages;
}

LocalSite::LocalSite(std::chrono::milliseconds busy_timeout) : pages_(shipped_pages()) {
    std::string error;
    store_ = FeedbackStore::open(db_path(), SyncMode::Normal, error, busy_timeout);
    if (!store_) throw std::runtime_error(error);
    configure_server(server_, pages_, *store_, ServerSettings{false, 32});
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    server_.widen_backlog(SOMAXCONN);
    // cpp-httplib listens once the bind returns; the thread only accepts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

LocalSite::~LocalSite() {
    server_.stop();
    thread_.join();
}

httplib::Client LocalSite::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
}

std::vector<StoredMessage> LocalSite::stored() const { return read_stored(db_path()); }

std::vector<StoredMessage> read_stored(const std::string& db_path) {
    std::string error;
    Database db = open_database(db_path, false, SyncMode::Normal, error);
    if (!db) throw std::runtime_error(error);
    auto rows = list_messages(db.get(), 0, error);
    if (!rows) throw std::runtime_error(error);
    return *rows;
}

httplib::Result post_form(httplib::Client& client, const std::string& body, const std::string& content_type) {
    return client.Post(kFeedbackPath, body, content_type.c_str());
}

bool has_marker(const httplib::Result& r) {
    return r && r->body.find(kMarker) != std::string::npos;
}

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
            const std::size_t cl = head.find("Content-Length: ");
            if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
            if (got.size() >= head_end + 4 + length) {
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

SiteProcess::SiteProcess(std::vector<std::string> args) {
    err_path_ = dir_.file("stderr.txt");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), QYX_SITE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, QYX_SITE_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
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

int SiteProcess::wait_exit(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string SiteProcess::stderr_text() const { return read_file(err_path_); }

RunResult run_site(const std::vector<std::string>& args) {
    ScratchDir dir;
    std::string cmd = QYX_SITE_BINARY;
    for (const auto& a : args) {
        cmd += " '";
        for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += "'";
    }
    cmd += " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
    const int status = std::system(cmd.c_str());
    RunResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

}  // namespace qyx::site::testing

#include "tests/net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace qyx::testing {

namespace {

// Every wait is cut into steps of at most this length, so a loop notices stopping_ within about 20
// ms.
constexpr int kPollMs = 20;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// The search text starts with \r\n so the request line cannot match. Skipping 17 characters passes
// "\r\ncontent-length:", and strtoul skips the space: "Content-Length: 29" gives 29. No such
// header, or digits missing, gives 0.
std::size_t content_length(std::string_view head) {
    std::string lower(head);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

// Loops until every byte is gone, dropping whatever part send took. It returns false once the
// server is stopping or the peer has gone. MSG_NOSIGNAL turns writing to a closed peer into an
// error instead of SIGPIPE.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd_, POLLOUT, 0};
        if (stopping_) return false;
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sleeps in steps of at most 20 ms and returns false as soon as the server is stopping, so a long
// pause does not hold up the destructor.
bool Connection::pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(kPollMs, d.count())));
    }
    return true;
}

// Reads and discards until the peer closes or errors, or until the server stops. Unread bytes
// could otherwise hold up the client's sending.
void Connection::wait_for_close() {
    char buf[4096];
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr = loopback(0);
    // Port 0 lets the kernel choose the port, and a failure here throws, so no thread has been
    // started yet.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after port_ is known.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set before any join so every loop ends. The acceptor is joined first, so no worker
// is added while workers_ is walked.
LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
}

std::string LoopbackServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(std::string_view path) const { return "http://" + host() + std::string(path); }

// Returns a copy taken under the lock, since workers append while tests read.
std::vector<Request> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++connections_;
        // workers_ is only changed on this thread until the destructor has joined it.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd) {
    Connection conn(fd, stopping_);
    std::string buffer;
    char chunk[65536];
    bool keep = true;
    while (keep && !stopping_) {
        // Read one request: the head up to the blank line, then its body.
        std::size_t head_end;
        // A request without its blank line is never recorded. The loop ends on close or when the
        // server stops.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (stopping_) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                keep = false;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!keep || head_end == std::string::npos) break;
        Request req;
        req.head = buffer.substr(0, head_end + 4);
        std::size_t want = content_length(req.head);
        // A body cut short by a close is recorded as far as it arrived, via the std::min below.
        while (buffer.size() < req.head.size() + want && !stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t total = std::min(buffer.size(), req.head.size() + want);
        req.body = buffer.substr(req.head.size(), total - req.head.size());
        req.raw = buffer.substr(0, total);
        // Bytes past this request stay in buffer as the start of the next one.
        buffer.erase(0, total);
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before the handler replies, so by the time a reply reaches
            // the client, requests() already shows it.
            requests_.push_back(req);
        }
        keep = handler_(conn, req);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// extra_headers must hold whole lines ending in \r\n. ok_reply("hello") gives "HTTP/1.1 200
// OK\r\nContent-Length: 5\r\n\r\nhello".
std::string ok_reply(std::string_view body, std::string_view extra_headers) {
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += extra_headers;
    r += "\r\n";
    r += body;
    return r;
}

int closed_port() {
    // Bind an ephemeral port and let it go without listening: nothing answers there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is read while the socket is still bound, then returned after it is closed.
    return ntohs(addr.sin_port);
}

}  // namespace qyx::testing

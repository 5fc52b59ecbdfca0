#pragma once
// A raw socket server on 127.0.0.1 for the net tests: it records the exact
// bytes of every request it receives and lets each test reply as it needs,
// including replies no honest server would send.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qyx::testing {

struct Request {
    std::string raw;   // every byte received for this request, head and body
    std::string head;  // request line and header lines, up to and including the blank line
    std::string body;  // by the request's Content-Length
};

// One accepted connection, as the reply handler sees it.
class Connection {
public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // False once the peer is gone.
    bool send(std::string_view bytes);
    // Sleeps, but returns early (false) when the server stops.
    bool pause(std::chrono::milliseconds d);
    // Waits until the client closes its end or the server stops.
    void wait_for_close();

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

class LoopbackServer {
public:
    // Called for every request read; return false to close the connection
    // afterwards, true to keep it open for the next request.
    using Handler = std::function<bool(Connection&, const Request&)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string host() const;                     // 127.0.0.1:port
    std::string url(std::string_view path) const;  // http://127.0.0.1:port + path
    std::vector<Request> requests() const;
    int connections() const { return connections_; }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// "HTTP/1.1 200 OK" with a Content-Length reply around `body`.
std::string ok_reply(std::string_view body, std::string_view extra_headers = {});

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace qyx::testing

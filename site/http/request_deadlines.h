#pragma once
// Cuts connections whose request does not arrive whole in time. The HTTP
// library's own time-out counts silence only, so a client that trickles one
// byte now and then would keep its connection for ever.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <memory>
#include <unordered_map>

namespace qyx::site {

class RequestDeadlines {
public:
    struct Entry {
        int fd;
        std::atomic<std::int64_t> deadline_ms;  // steady clock; kNone when not armed
    };
    static constexpr std::int64_t kNone = INT64_MAX;

    explicit RequestDeadlines(std::chrono::milliseconds limit);
    ~RequestDeadlines();

    // A new connection: its first request must arrive within the limit.
    Entry* opened(int fd);
    // Called before the library closes the socket, so the fd is never reused under us.
    void closed(Entry* e);
    // The request has arrived whole. A null entry (none was made) is ignored.
    static void disarm(Entry* e) {
        if (e) e->deadline_ms.store(kNone, std::memory_order_relaxed);
    }
    // A reply went out; the next request on the connection gets `wait` again.
    void rearm(Entry* e, std::chrono::milliseconds wait);

    std::chrono::milliseconds limit() const { return limit_; }

private:
    void run();

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<Entry*, std::unique_ptr<Entry>> open_;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace qyx::site

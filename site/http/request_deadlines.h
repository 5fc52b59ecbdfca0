#pragma once
// Cuts connections whose request does not arrive whole in time. The HTTP
// library's own time-out counts silence only, so a client that trickles one
// byte now and then would keep its connection for ever. And when the house is
// full, a new connection sheds the one that has waited longest without a
// whole request, so slow clients cannot lock everyone else out.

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
        std::atomic<std::int64_t> deadline_ms;    // steady clock; kNone when not armed
        std::atomic<std::int64_t> waiting_since;  // when the awaited request began; kNone when not armed
        bool shed = false;                        // cut to make room; guarded by the table's mutex
    };
    static constexpr std::int64_t kNone = INT64_MAX;

    // `cap`: connections held at most before a new one sheds the longest
    // waiting; 0 for no cap.
    explicit RequestDeadlines(std::chrono::milliseconds limit, std::size_t cap = 0);
    ~RequestDeadlines();

    // A new connection: its first request must arrive within the limit.
    Entry* opened(int fd);
    // Called before the library closes the socket, so the fd is never reused under us.
    void closed(Entry* e);
    // The request has arrived whole. A null entry (none was made) is ignored.
    static void disarm(Entry* e) {
        if (!e) return;
        e->deadline_ms.store(kNone, std::memory_order_relaxed);
        e->waiting_since.store(kNone, std::memory_order_relaxed);
    }
    // A reply went out; the next request on the connection gets `wait` again.
    void rearm(Entry* e, std::chrono::milliseconds wait);

    std::chrono::milliseconds limit() const { return limit_; }

    // Connections cut to make room so far.
    std::uint64_t shed_count() const { return shed_total_.load(std::memory_order_relaxed); }

private:
    void run();
    void shed_one(const Entry* newcomer);  // under the mutex

    const std::chrono::milliseconds limit_;
    const std::size_t cap_;
    std::size_t shedding_ = 0;  // cut, not yet closed by the library
    std::atomic<std::uint64_t> shed_total_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<Entry*, std::unique_ptr<Entry>> open_;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace qyx::site

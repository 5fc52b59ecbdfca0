#include "site/http/request_deadlines.h"

#include <sys/socket.h>

namespace qyx::site {

namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds limit)
    : limit_(limit), reaper_([this] { run(); }) {}

RequestDeadlines::~RequestDeadlines() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    reaper_.join();
}

RequestDeadlines::Entry* RequestDeadlines::opened(int fd) {
    auto owned = std::unique_ptr<Entry>(new Entry{fd, now_ms() + limit_.count()});
    Entry* e = owned.get();
    std::lock_guard lock(mutex_);
    open_.emplace(e, std::move(owned));
    return e;
}

void RequestDeadlines::closed(Entry* e) {
    std::unique_ptr<Entry> gone;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(e); it != open_.end()) {
        gone = std::move(it->second);
        open_.erase(it);
    }
}

void RequestDeadlines::rearm(Entry* e, std::chrono::milliseconds wait) {
    e->deadline_ms.store(now_ms() + wait.count(), std::memory_order_relaxed);
}

void RequestDeadlines::run() {
    // A quarter of the limit, so a connection is cut at most 25% late.
    const auto tick = std::max(std::chrono::milliseconds(50), limit_ / 4);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, tick);
        const std::int64_t now = now_ms();
        for (auto& [e, owned] : open_) {
            if (e->deadline_ms.load(std::memory_order_relaxed) > now) continue;
            // Shutdown, not close: the library still owns the fd, sees the
            // end of the stream and closes the connection itself.
            ::shutdown(e->fd, SHUT_RDWR);
            disarm(e);
        }
    }
}

}  // namespace qyx::site

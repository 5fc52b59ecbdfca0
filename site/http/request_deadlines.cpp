#include "site/http/request_deadlines.h"

#include <sys/socket.h>

namespace qyx::site {

namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds limit, std::size_t cap)
    : limit_(limit), cap_(cap), reaper_([this] { run(); }) {}

RequestDeadlines::~RequestDeadlines() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    reaper_.join();
}

RequestDeadlines::Entry* RequestDeadlines::opened(int fd) {
    const std::int64_t now = now_ms();
    auto owned = std::unique_ptr<Entry>(new Entry{fd, now + limit_.count(), now});
    Entry* e = owned.get();
    std::lock_guard lock(mutex_);
    open_.emplace(e, std::move(owned));
    if (cap_ > 0 && open_.size() - shedding_ > cap_) shed_one(e);
    return e;
}

void RequestDeadlines::shed_one(const Entry* newcomer) {
    Entry* oldest = nullptr;
    std::int64_t since = kNone;
    for (auto& [e, owned] : open_) {
        const std::int64_t s = e->waiting_since.load(std::memory_order_relaxed);
        if (e != newcomer && !e->shed && s < since) {
            oldest = e;
            since = s;
        }
    }
    if (!oldest) return;  // every other connection is being answered
    // As the reaper does: the library sees the end of the stream and closes it.
    oldest->shed = true;
    ++shedding_;
    shed_total_.fetch_add(1, std::memory_order_relaxed);
    ::shutdown(oldest->fd, SHUT_RDWR);
    disarm(oldest);
}

void RequestDeadlines::closed(Entry* e) {
    std::unique_ptr<Entry> gone;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(e); it != open_.end()) {
        if (e->shed) --shedding_;
        gone = std::move(it->second);
        open_.erase(it);
    }
}

void RequestDeadlines::rearm(Entry* e, std::chrono::milliseconds wait) {
    const std::int64_t now = now_ms();
    e->waiting_since.store(now, std::memory_order_relaxed);
    e->deadline_ms.store(now + wait.count(), std::memory_order_relaxed);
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

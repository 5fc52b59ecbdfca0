/*
 * Runs queued jobs on a fixed set of threads that share one mutex-guarded deque. submit appends
 * under the lock and wakes one thread; stop sets the flag, wakes all and joins.
 */
#include "site/http/post_workers.h"

namespace qyx::site {

PostWorkers::PostWorkers(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

PostWorkers::~PostWorkers() { stop(); }

bool PostWorkers::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(job));
    }
    work_.notify_one();
    return true;
}

void PostWorkers::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void PostWorkers::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            // Returns only when stopping with nothing left queued, so jobs already submitted still
            // run before the join.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace qyx::site

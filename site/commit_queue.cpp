/*
 * Group commit between threads: each post queues a pointer to a Ticket on its own stack and sleeps
 * on done_. Writers pull batches through work_, and settle marks the tickets done under the same
 * mutex.
 */
#include "site/commit_queue.h"

#include <algorithm>

namespace qyx::site {

AddResult CommitQueue::wait_for_commit(NewMessage& message) {
    Ticket ticket{&message};
    std::unique_lock lock(mutex_);
    if (closed_) return AddResult::Failed;
    queue_.push_back(&ticket);
    work_.notify_one();
    // The ticket lives on this stack, so once it is settled the writer must not touch it.
    done_.wait(lock, [&] { return ticket.done; });
    return ticket.result;
}

std::vector<CommitQueue::Ticket*> CommitQueue::next_batch() {
    std::unique_lock lock(mutex_);
    // Wakes with an empty queue only after close, which yields an empty batch.
    work_.wait(lock, [&] { return !queue_.empty() || closed_; });
    const auto n = static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_batch_));
    std::vector<Ticket*> batch(queue_.begin(), queue_.begin() + n);
    queue_.erase(queue_.begin(), queue_.begin() + n);
    return batch;
}

void CommitQueue::settle(const std::vector<Ticket*>& batch) {
    {
        std::lock_guard lock(mutex_);
        for (Ticket* t : batch) t->done = true;
    }
    // Every poster waits on done_ and checks only its own ticket, hence notify_all.
    done_.notify_all();
}

void CommitQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    work_.notify_all();
}

}  // namespace qyx::site

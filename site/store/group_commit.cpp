#include "site/store/group_commit.h"

#include <algorithm>
#include <chrono>

namespace qyx::site {

void GroupCommit::start(int writers, CommitBatch commit, Committed committed) {
    commit_ = std::move(commit);
    committed_ = std::move(committed);
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    for (int i = 0; i < writers; ++i) writers_.emplace_back([this, i] { run(i); });
}

Status GroupCommit::add(const NewMessage& message) {
    Ticket ticket{&message, Error{ErrorKind::Unavailable, "the store is closing"}};
    std::unique_lock lock(mutex_);
    if (!open_) return ticket.result;
    queue_.push_back(&ticket);
    work_.notify_one();
    done_.wait(lock, [&] { return ticket.done; });
    return ticket.result;
}

std::vector<GroupCommit::Ticket*> GroupCommit::next_batch() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !queue_.empty() || !open_; });
    const auto n = static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_batch_));
    std::vector<Ticket*> batch(queue_.begin(), queue_.begin() + n);
    queue_.erase(queue_.begin(), queue_.begin() + n);
    return batch;
}

void GroupCommit::settle(const std::vector<Ticket*>& batch) {
    {
        std::lock_guard lock(mutex_);
        for (Ticket* t : batch) t->done = true;
    }
    done_.notify_all();
}

void GroupCommit::run(int writer) {
    // An empty batch: closed, and nothing is left to commit.
    for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) {
        const auto began = std::chrono::steady_clock::now();
        commit_(batch, writer);
        if (committed_)
            committed_(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), batch.size());
        settle(batch);
    }
}

void GroupCommit::stop() {
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    work_.notify_all();
    for (std::thread& w : writers_) w.join();
    writers_.clear();
}

}  // namespace qyx::site

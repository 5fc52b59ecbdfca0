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

GroupCommit::Outcome GroupCommit::add(const NewMessage& message, Deadline deadline) {
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline)
        return {Error{ErrorKind::Unavailable, "no time was left to store the post"}};
    auto ticket = std::make_shared<Ticket>(
        Ticket{message, deadline, Error{ErrorKind::Unavailable, "the store is closing"}});
    std::unique_lock lock(mutex_);
    if (!open_) return {ticket->result};
    queue_.push_back(ticket);
    work_.notify_one();
    const auto done = [&] { return ticket->done; };
    if (deadline == kNoDeadline) {
        done_.wait(lock, done);
    } else if (!done_.wait_until(lock, deadline, done)) {
        if (auto it = std::find(queue_.begin(), queue_.end(), ticket); it != queue_.end()) {
            queue_.erase(it);
            return {Error{ErrorKind::Unavailable, "the store did not take the post in time"}};
        }
        return {Error{ErrorKind::Unknown, "the store did not finish committing the post in time"}};
    }
    return {ticket->result, ticket->transaction};
}

std::vector<GroupCommit::TicketPtr> GroupCommit::next_batch() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !queue_.empty() || !open_; });
    const auto n = static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_batch_));
    std::vector<TicketPtr> batch(queue_.begin(), queue_.begin() + n);
    queue_.erase(queue_.begin(), queue_.begin() + n);
    return batch;
}

void GroupCommit::settle(const std::vector<TicketPtr>& batch) {
    {
        std::lock_guard lock(mutex_);
        for (const TicketPtr& t : batch) t->done = true;
    }
    done_.notify_all();
}

void GroupCommit::run(int writer) {
    // An empty batch: closed, and nothing is left to commit.
    std::vector<Ticket*> tickets;
    for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) {
        tickets.clear();
        for (const TicketPtr& t : batch) tickets.push_back(t.get());
        const auto began = std::chrono::steady_clock::now();
        commit_(tickets, writer);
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

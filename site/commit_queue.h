#pragma once
// Where posts wait for their commit, shared by every store: posting threads
// queue a ticket and block; writer threads take what has queued up as one
// batch, commit it in one transaction (group commit) and settle the tickets.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "site/message_store.h"

namespace qyx::site {

class CommitQueue {
public:
    struct Ticket {
        NewMessage* message;
        AddResult result = AddResult::Failed;  // the writer sets it before settling
        bool done = false;
    };

    explicit CommitQueue(std::size_t max_batch) : max_batch_(max_batch) {}

    // Queues the message and blocks until a writer has settled it; Failed at
    // once when the queue is closed.
    AddResult wait_for_commit(NewMessage& message);

    // For a writer: the next batch, at most max_batch tickets, waiting while
    // none is queued. Empty once the queue is closed and drained.
    std::vector<Ticket*> next_batch();

    // For a writer: wakes the posts of a batch whose results are set.
    void settle(const std::vector<Ticket*>& batch);

    // Takes no more posts; writers still get what is queued.
    void close();

private:
    const std::size_t max_batch_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<Ticket*> queue_;
    bool closed_ = false;
};

}  // namespace qyx::site

#pragma once
// Group commit, shared by every store: posting threads queue a ticket and
// block; writer threads take what has queued up as one batch, hand it to the
// store's commit (one transaction for the batch) and wake the posts.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "site/store/message_store.h"

namespace qyx::site {

class GroupCommit {
public:
    struct Ticket {
        const NewMessage* message;
        Status result;  // the commit sets it for every ticket of its batch
        bool done = false;
    };
    // Commits one batch and sets each ticket's result; `writer` is the
    // thread's number, from 0.
    using CommitBatch = std::function<void(const std::vector<Ticket*>& batch, int writer)>;
    // Told after each batch: how long its commit took and how many posts it held.
    using Committed = std::function<void(double seconds, std::size_t posts)>;

    explicit GroupCommit(std::size_t max_batch) : max_batch_(max_batch) {}
    ~GroupCommit() { stop(); }

    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Starts the writer threads; posts queue from now on.
    void start(int writers, CommitBatch commit, Committed committed = {});

    // Blocks until a writer has committed the message or refused it; refused
    // at once when the committer is not running.
    Status add(const NewMessage& message);

    // Takes no more posts, commits what is queued, joins the writers.
    void stop();

private:
    std::vector<Ticket*> next_batch();
    void settle(const std::vector<Ticket*>& batch);
    void run(int writer);

    const std::size_t max_batch_;
    CommitBatch commit_;
    Committed committed_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<Ticket*> queue_;
    bool open_ = false;
    std::vector<std::thread> writers_;
};

}  // namespace qyx::site

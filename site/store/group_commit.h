#pragma once
// Group commit, shared by every store: posting threads queue a ticket and
// wait, up to their deadline; writer threads take what has queued up as one
// batch, hand it to the store's commit (one transaction for the batch) and
// wake the posts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "site/store/message_store.h"

namespace qyx::site {

class GroupCommit {
public:
    // Shared by the waiting post and the batch that holds it: a post that
    // stops waiting leaves its ticket to the writer.
    struct Ticket {
        NewMessage message;
        Deadline deadline;
        Status result;  // the commit sets it for every ticket of its batch
        // With an Unknown result, the store's name for the transaction whose
        // outcome may be asked for later; 0 when there is none.
        std::int64_t transaction = 0;
        bool done = false;
    };
    struct Outcome {
        Status result;
        std::int64_t transaction = 0;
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

    // Waits until a writer has committed the message or refused it, or until
    // the deadline: Unavailable when the post was still queued (it is taken
    // out and never stored), Unknown when a batch held it (it may yet be).
    // Refused at once when the committer is not running.
    Outcome add(const NewMessage& message, Deadline deadline);

    // Takes no more posts, commits what is queued, joins the writers.
    void stop();

private:
    using TicketPtr = std::shared_ptr<Ticket>;
    std::vector<TicketPtr> next_batch();
    void settle(const std::vector<TicketPtr>& batch);
    void run(int writer);

    const std::size_t max_batch_;
    CommitBatch commit_;
    Committed committed_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<TicketPtr> queue_;
    bool open_ = false;
    std::vector<std::thread> writers_;
};

}  // namespace qyx::site

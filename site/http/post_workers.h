#pragma once
// Threads that wait for the store on behalf of suspended connections, so the
// server's event threads never block on a commit.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qyx::site {

class PostWorkers {
public:
    explicit PostWorkers(int threads);
    ~PostWorkers();  // runs what is queued, then joins

    // False once stopping: the job will not run.
    bool submit(std::function<void()> job);
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qyx::site

#pragma once
// How often one client address may post: a token bucket per address.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qyx::site {

struct PostLimit {
    bool enabled = true;
    int burst = 5;                              // posts in a row
    std::chrono::milliseconds every{10000};     // one more post per this time
};

class PostLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit PostLimiter(PostLimit limit) : limit_(limit) {}

    // Takes one post from the address's bucket. Zero when it may post; else how
    // long until it may (nothing taken).
    std::chrono::milliseconds take(const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    void forget_full(Clock::time_point now);

    const PostLimit limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    Clock::time_point swept_{};
};

}  // namespace qyx::site

#include "site/http/post_limit.h"

#include <algorithm>
#include <cmath>

namespace qyx::site {

std::chrono::milliseconds PostLimiter::take(const std::string& address, Clock::time_point now) {
    using std::chrono::duration;
    if (!limit_.enabled) return std::chrono::milliseconds(0);
    const double per_ms = 1.0 / static_cast<double>(std::max<std::int64_t>(1, limit_.every.count()));
    std::lock_guard lock(mutex_);
    if (now - swept_ > std::chrono::minutes(1)) forget_full(now);
    auto [it, fresh] = buckets_.try_emplace(address, Bucket{static_cast<double>(limit_.burst), now});
    Bucket& b = it->second;
    if (!fresh) {
        const double elapsed = duration<double, std::milli>(now - b.at).count();
        b.tokens = std::min<double>(limit_.burst, b.tokens + elapsed * per_ms);
        b.at = now;
    }
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil((1.0 - b.tokens) / per_ms)));
}

// A bucket that has filled up again says nothing a fresh one would not, so
// the table holds only addresses that posted lately.
void PostLimiter::forget_full(Clock::time_point now) {
    swept_ = now;
    const auto refill = limit_.every * limit_.burst;
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.at >= refill; });
}

}  // namespace qyx::site

#pragma once
// What the site counts for a Prometheus scrape. Requests and connections are
// counted with relaxed atomics on the event threads, commits on the store's
// writers; only a scrape reads them all, in the text exposition format 0.0.4.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "site/content/form.h"
#include "site/content/routes.h"

namespace qyx::site {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Counts of observations at or below each bound, their sum and count.
class Histogram {
public:
    Histogram(std::initializer_list<double> bounds);
    void observe(double value);
    void render(std::string& out, std::string_view name, std::string_view help) const;

private:
    static constexpr std::size_t kMaxBounds = 16;
    std::array<double, kMaxBounds> bounds_{};
    std::size_t size_ = 0;
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> counts_{};  // per bucket, the last above every bound
    std::atomic<double> sum_{0};
};

// Where a request went, as a bounded label: a row of the route table, or one of these.
inline constexpr std::size_t kRouteSlots = std::size(kRoutes) + 2;
inline constexpr std::size_t kNotFoundSlot = std::size(kRoutes);
inline constexpr std::size_t kFeedbackSlot = std::size(kRoutes) + 1;

// How a post that reached a reply ended, besides the form's rejections.
enum class PostResult { Stored, Full, Unavailable, RateLimited };

class Metrics {
public:
    Metrics();

    void count_request(std::size_t route_slot, unsigned status);
    void count_post(PostResult result) { posts_[static_cast<std::size_t>(result)].fetch_add(1, kRelaxed); }
    void count_rejection(Rejection why) { rejections_[static_cast<std::size_t>(why)].fetch_add(1, kRelaxed); }
    void count_reload(bool ok) { reloads_[ok ? 0 : 1].fetch_add(1, kRelaxed); }
    void count_commit(double seconds, std::size_t posts);

    // Connections open, and those held while their post commits.
    std::atomic<std::int64_t> open_connections{0};
    std::atomic<std::int64_t> held_connections{0};
    // Feedback bytes counted against the ceiling; the ceiling (0: none).
    std::atomic<std::int64_t> stored_bytes{0};
    std::atomic<std::int64_t> ceiling_bytes{0};

    // The scrape's body.
    std::string render() const;

private:
    static constexpr auto kRelaxed = std::memory_order_relaxed;
    static constexpr unsigned kFirstStatus = 100, kLastStatus = 599;
    static constexpr std::size_t kStatuses = kLastStatus - kFirstStatus + 1;
    static constexpr std::size_t kRejectionSlots = 16;

    std::array<std::array<std::atomic<std::uint64_t>, kStatuses>, kRouteSlots> requests_{};
    std::array<std::atomic<std::uint64_t>, 4> posts_{};
    std::array<std::atomic<std::uint64_t>, kRejectionSlots> rejections_{};
    std::array<std::atomic<std::uint64_t>, 2> reloads_{};  // ok, refused
    Histogram commit_seconds_;
    Histogram batch_posts_;
};

}  // namespace qyx::site

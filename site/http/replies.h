#pragma once
// Every reply the server sends, made once: the route table's pages, the
// answers to posts, and the impressions page, which a reload replaces.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "site/content/form.h"
#include "site/content/pages.h"
#include "site/content/routes.h"

struct MHD_Response;

namespace qyx::site {

struct ResponseFree {
    void operator()(MHD_Response* r) const;
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseFree>;

// A reply body made once and sent many times; the library keeps its own copy
// and counts references, so a reply in flight outlives a replaced page.
struct Reply {
    Reply(std::string_view body, std::string_view content_type);
    ResponsePtr response;
    std::size_t size;
};

// What the 503 for a post the store could not take asks a client to wait.
inline constexpr std::chrono::seconds kStoreRetryAfter{5};

class Replies {
public:
    explicit Replies(const SitePages& pages);

    // The reply for a route; the impressions page comes from impressions().
    const Reply& page(Body body) const;
    std::shared_ptr<const Reply> impressions() const { return impressions_.load(); }
    void set_impressions(const std::string& gbk);
    bool has_screenshot() const { return has_screenshot_; }

    const Reply& rejected(Rejection why) const { return rejected_[static_cast<std::size_t>(why)]; }
    const Reply accepted, store_failed, store_full;
    const std::string too_many_body;  // sent with its own Retry-After

private:
    // By Body: each route's page with its route's content type.
    std::array<std::unique_ptr<const Reply>, kBodyCount> pages_;
    const std::array<Reply, std::size(kRejections)> rejected_;  // by Rejection
    std::atomic<std::shared_ptr<const Reply>> impressions_;
    bool has_screenshot_ = false;
};

}  // namespace qyx::site

/*
 * Builds each libmicrohttpd response the site sends once, from the site's pages, so a request only
 * queues a ready response. The constructor fills the rejection table by index, the per-Body page
 * table from the routes, and an empty impressions reply. set_impressions later swaps in a new
 * shared reply atomically, so a reader holding the old one keeps it alive.
 */
#include "site/http/replies.h"

#include <microhttpd.h>

#include <string>
#include <utility>

namespace qyx::site {

namespace {

// Expands to one Reply per index of kRejections, in order, so rejected_ lines up with the
// Rejection values.
template <std::size_t... I>
std::array<Reply, sizeof...(I)> rejected_replies(std::index_sequence<I...>) {
    return {Reply(rejected_page(kRejections[I]), kGbkHtml)...};
}

}  // namespace

void ResponseFree::operator()(MHD_Response* r) const { MHD_destroy_response(r); }

Reply::Reply(std::string_view body, std::string_view content_type)
    : response(MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY)),
      size(body.size()) {
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, std::string(content_type).c_str());
}

Replies::Replies(const SitePages& p)
    : accepted(p.accepted, kGbkHtml),
      store_failed(p.store_failed, kGbkHtml),
      store_full(p.store_full, kGbkHtml),
      too_many_body(p.too_many),
      rejected_(rejected_replies(std::make_index_sequence<std::size(kRejections)>())),
      impressions_(std::make_shared<const Reply>(std::string_view(), kGbkHtml)) {
    // Not stored: the database is down or changing hands; a retry soon may land.
    MHD_add_response_header(store_failed.response.get(), MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(kStoreRetryAfter.count()).c_str());
    auto make = [&](const Route& r) {
        pages_[static_cast<std::size_t>(r.body)] =
            std::make_unique<const Reply>(page_body(r.body, p, std::string()), r.content_type);
    };
    for (const Route& r : kRoutes) make(r);  // the impressions entry stays unused
    has_screenshot_ = !p.screenshot.empty();
    make(kNotFoundRoute);
}

// Expects a Body the constructor filled; any other entry holds null.
const Reply& Replies::page(Body body) const { return *pages_[static_cast<std::size_t>(body)]; }

void Replies::set_impressions(const std::string& gbk) {
    impressions_.store(std::make_shared<const Reply>(gbk, kGbkHtml));
}

}  // namespace qyx::site

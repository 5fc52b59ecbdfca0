/*
 * Keeps the site's counters and renders them in the Prometheus text format. Request counts sit in
 * a grid indexed by route slot and status, and post results, rejections and reloads use fixed
 * indexes. Histogram puts each observation into the first bucket whose bound is at least the value
 * and keeps a running sum. Every counter is an atomic updated with relaxed order, so updates from
 * many threads need no lock. render reads each value independently, so a scrape taken during
 * updates may mix values from slightly different moments.
 */
#include "site/http/metrics.h"

#include <charconv>

namespace qyx::site {

namespace {

// Relaxed order is enough because each counter stands alone; no other data is published through
// these values.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The switch fails to compile when a rejection is added without a name.
const char* rejection_key(Rejection r) {
    switch (r) {
        case Rejection::WrongContentType: return "wrong_content_type";
        case Rejection::BodyTooLarge: return "body_too_large";
        case Rejection::MalformedPercent: return "malformed_percent";
        case Rejection::RepeatedField: return "repeated_field";
        case Rejection::EmptyMessage: return "empty_message";
        case Rejection::NameTooLong: return "name_too_long";
        case Rejection::MessageTooLong: return "message_too_long";
    }
    return "other";
}

// The positions here are the indexes into posts_, so the two must stay in the same order.
constexpr const char* kPostResults[] = {"stored", "full", "unavailable", "rate_limited"};

// A label value with \, " and newline escaped.
std::string label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Any slot other than the two special ones indexes kRoutes directly. A route with a query key is
// shown as path?key.
std::string route_label(std::size_t slot) {
    if (slot == kNotFoundSlot) return "not_found";
    if (slot == kFeedbackSlot) return "feedback";
    const Route& r = kRoutes[slot];
    std::string path(r.path);
    if (!r.query_key.empty()) path += "?" + std::string(r.query_key);
    return label(path);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The shortest text that reads back as the same number ("10", "0.0025").
std::string number(double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // If to_chars fails, the output is "NaN" rather than a partial number.
    return ec == std::errc() ? std::string(buf, end) : "NaN";
}

}  // namespace

// A rejection's numeric value indexes rejections_. The check holds the last one below 16.
static_assert(static_cast<std::size_t>(Rejection::MessageTooLong) < 16, "room for every rejection");

// Bounds past kMaxBounds are dropped without notice. The bucket search in observe expects them in
// ascending order.
Histogram::Histogram(std::initializer_list<double> bounds) {
    for (double b : bounds)
        if (size_ < kMaxBounds) bounds_[size_++] = b;
}

// For example, with the commit bounds a value of 0.003 passes .001 and .0025 and lands at index 2
// (le 0.005). A value above every bound lands in the extra slot at size_, which render labels
// +Inf.
void Histogram::observe(double value) {
    std::size_t i = 0;
    while (i < size_ && value > bounds_[i]) ++i;
    counts_[i].fetch_add(1, kRelaxed);
    double sum = sum_.load(kRelaxed);
    // compare_exchange_weak reloads sum whenever another thread changed it first, so the loop
    // retries until this value has been added exactly once.
    while (!sum_.compare_exchange_weak(sum, sum + value, kRelaxed)) {
    }
}

void Histogram::render(std::string& out, std::string_view name, std::string_view help) const {
    header(out, name, "histogram", help);
    const std::string n(name);
    std::uint64_t cumulative = 0;
    // Buckets are printed as running totals, so the +Inf line and _count both equal the total
    // number of observations.
    for (std::size_t i = 0; i <= size_; ++i) {
        cumulative += counts_[i].load(kRelaxed);
        const std::string le = i < size_ ? number(bounds_[i]) : "+Inf";
        out += n + "_bucket{le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += n + "_sum " + number(sum_.load(kRelaxed)) + "\n";
    out += n + "_count " + std::to_string(cumulative) + "\n";
}

Metrics::Metrics()
    : commit_seconds_{.001, .0025, .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10},
      batch_posts_{1, 2, 4, 8, 16, 32, 64, 128, 256, 512} {}

void Metrics::count_request(std::size_t route_slot, unsigned status) {
    // Slots and statuses outside the grid are dropped silently instead of indexing past the
    // arrays.
    if (route_slot >= kRouteSlots || status < kFirstStatus || status > kLastStatus) return;
    requests_[route_slot][status - kFirstStatus].fetch_add(1, kRelaxed);
}

void Metrics::count_commit(double seconds, std::size_t posts) {
    commit_seconds_.observe(seconds);
    batch_posts_.observe(static_cast<double>(posts));
}

std::string Metrics::render() const {
    std::string out;
    out.reserve(4096);

    header(out, "qyx_site_requests_total", "counter", "Requests answered, by route and status.");
    for (std::size_t r = 0; r < kRouteSlots; ++r) {
        const std::string route = route_label(r);
        for (std::size_t s = 0; s < kStatuses; ++s) {
            const std::uint64_t n = requests_[r][s].load(kRelaxed);
            // Route and status pairs that were never seen are left out. The post, rejection and
            // reload lines below are always printed, even when zero.
            if (n == 0) continue;
            out += "qyx_site_requests_total{route=\"" + route + "\",status=\"" +
                   std::to_string(kFirstStatus + s) + "\"} " + std::to_string(n) + "\n";
        }
    }

    header(out, "qyx_site_posts_total", "counter", "Feedback posts answered, by result.");
    for (std::size_t i = 0; i < std::size(kPostResults); ++i)
        out += std::string("qyx_site_posts_total{result=\"") + kPostResults[i] + "\"} " +
               std::to_string(posts_[i].load(kRelaxed)) + "\n";
    for (Rejection why : kRejections)
        out += std::string("qyx_site_posts_total{result=\"rejected\",reason=\"") + rejection_key(why) + "\"} " +
               std::to_string(rejections_[static_cast<std::size_t>(why)].load(kRelaxed)) + "\n";

    commit_seconds_.render(out, "qyx_site_commit_seconds", "Time to commit one batch of posts.");
    batch_posts_.render(out, "qyx_site_commit_batch_posts", "Posts committed together in one batch.");

    header(out, "qyx_site_open_connections", "gauge", "Client connections open.");
    out += "qyx_site_open_connections " + std::to_string(open_connections.load(kRelaxed)) + "\n";
    header(out, "qyx_site_held_connections", "gauge", "Connections held while their post commits.");
    out += "qyx_site_held_connections " + std::to_string(held_connections.load(kRelaxed)) + "\n";
    header(out, "qyx_site_stored_bytes", "gauge", "Feedback bytes counted against the ceiling.");
    out += "qyx_site_stored_bytes " + std::to_string(stored_bytes.load(kRelaxed)) + "\n";
    header(out, "qyx_site_stored_ceiling_bytes", "gauge", "The storage ceiling (0: none).");
    out += "qyx_site_stored_ceiling_bytes " + std::to_string(ceiling_bytes.load(kRelaxed)) + "\n";

    header(out, "qyx_site_reloads_total", "counter", "Reloads of the impressions file, by result.");
    // Index 0 counts reloads that were applied, and index 1 counts reloads that were refused.
    out += "qyx_site_reloads_total{result=\"ok\"} " + std::to_string(reloads_[0].load(kRelaxed)) + "\n";
    out += "qyx_site_reloads_total{result=\"refused\"} " + std::to_string(reloads_[1].load(kRelaxed)) + "\n";
    return out;
}

}  // namespace qyx::site

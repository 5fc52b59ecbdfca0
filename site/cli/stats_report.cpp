/*
 * Builds the stats command's text from a StoreStats: a message count, a stored-size line with an
 * optional share of the ceiling, the oldest and newest times, then one line per day span. Sizes go
 * through size_text and times through local_time, so the times follow the local zone.
 */
#include "site/cli/stats_report.h"

#include <cstdio>

#include "site/cli/times.h"

namespace qyx::site {

namespace {

std::string printed(const char* format, double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// Picks the largest unit the size reaches, with one decimal place: 1023 gives "1023 bytes" and
// 1536 gives "1.5 KiB".
std::string size_text(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < 1024 * 1024) return printed("%.1f KiB", static_cast<double>(bytes) / 1024);
    if (bytes < 1024LL * 1024 * 1024) return printed("%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return printed("%.1f GiB", static_cast<double>(bytes) / (1024 * 1024 * 1024));
}

}  // namespace

std::string format_stats(const StoreStats& stats, std::int64_t ceiling_mib, const std::vector<std::int64_t>& day_starts) {
    std::string out = "messages  " + std::to_string(stats.messages) + "\n";
    out += "stored    " + size_text(stats.stored_bytes);
    // With a ceiling of 512 MiB and 256 MiB stored, this appends " of 512 MiB (50.0%)".
    if (ceiling_mib > 0) {
        const double ceiling = static_cast<double>(ceiling_mib) * 1024 * 1024;
        out += " of " + std::to_string(ceiling_mib) + " MiB (" +
               printed("%.1f", 100.0 * static_cast<double>(stats.stored_bytes) / ceiling) + "%)\n";
    } else {
        out += " (no ceiling)\n";
    }
    if (stats.messages > 0) {
        out += "oldest    " + local_time(stats.oldest_ms, kShownTime) + "\n";
        out += "newest    " + local_time(stats.newest_ms, kShownTime) + "\n";
    }
    if (day_starts.size() < 2) return out;
    out += "posts per day, last " + std::to_string(day_starts.size() - 1) + " days\n";
    for (std::size_t i = 0; i + 1 < day_starts.size(); ++i) {
        // Span i runs from day_starts[i] to day_starts[i+1]; if per_span is shorter than the
        // spans, the remaining days show 0.
        const std::int64_t n = i < stats.per_span.size() ? stats.per_span[i] : 0;
        out += "  " + local_time(day_starts[i], "%Y-%m-%d %a") + "  " + std::to_string(n) + "\n";
    }
    return out;
}

}  // namespace qyx::site

#pragma once
// The stats command's few lines for a terminal.

#include <cstdint>
#include <string>
#include <vector>

#include "site/store/message_store.h"

namespace qyx::site {

// `stats` as taken over `day_starts` (local_day_starts): the messages, the
// stored size against `ceiling_mib` (0: none), the oldest and newest message
// and one line per day, days without posts included.
std::string format_stats(const StoreStats& stats, std::int64_t ceiling_mib, const std::vector<std::int64_t>& day_starts);

}  // namespace qyx::site

#pragma once
// Times on the maker's command line: read as ISO 8601 (what the csv and json
// listings print can be given back), shown in local time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::site {

// YYYY-MM-DD, optionally followed by "THH:MM[:SS]" or " HH:MM[:SS]" and then
// by Z, +HH:MM or +HHMM (a space before the offset allowed, as the text listing
// prints it). Without an offset it is local time. Unix milliseconds, or nullopt
// for anything else, impossible dates and times (2026-02-30, 25:00) included.
std::optional<std::int64_t> parse_date_time(std::string_view text);

// `ms` in local time, through strftime's `format`.
std::string local_time(std::int64_t ms, const char* format);
// How the text reports show a time; parse_date_time reads it back.
inline constexpr const char* kShownTime = "%Y-%m-%d %H:%M:%S %z";

// The local midnights that begin each of the `days` days up to the one of
// `now_ms`, then the next midnight: days + 1 ascending values.
std::vector<std::int64_t> local_day_starts(std::int64_t now_ms, int days);

}  // namespace qyx::site

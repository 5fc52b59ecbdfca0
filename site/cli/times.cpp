/*
 * Reads the command line's times and prints them in the local zone. parse_date_time checks the
 * shape with digits and the date with days_in_month, then takes one of two paths. An explicit
 * offset is applied to a pure calendar count from days_from_civil, while a time without one goes
 * to mktime in the local zone. local_day_starts also leans on mktime, to normalise day numbers
 * that fall outside a month.
 */
#include "site/cli/times.h"

#include <ctime>

namespace qyx::site {

namespace {

// `n` decimal digits of `text` from `at`.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    // Exactly n digits with no sign or space; out is left alone on failure.
    if (at + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Counts years from March, so a leap day is the last day of its year; era is the 400-year
    // cycle of 146097 days, floored for negative years. For the Unix epoch's own date y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080 is exactly 719468, so the
    // result is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Z, +HH:MM, +HHMM, -HH:MM or -HHMM, the whole rest of `text`: seconds east of UTC.
std::optional<int> parse_offset(std::string_view text) {
    if (text == "Z") return 0;
    int hours = 0, minutes = 0;
    if (text.size() < 5 || (text[0] != '+' && text[0] != '-') || !digits(text, 1, 2, hours)) return std::nullopt;
    // The colon is optional: "+05:30" and "+0530" both give 19800, and "-0800" gives -28800.
    const std::size_t at = text[3] == ':' ? 4 : 3;
    if (!digits(text, at, 2, minutes) || at + 2 != text.size() || hours > 23 || minutes > 59) return std::nullopt;
    const int seconds = hours * 3600 + minutes * 60;
    return text[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::optional<std::int64_t> parse_date_time(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    std::size_t at = 10;
    std::optional<int> offset;
    if (at < text.size()) {
        // The hour needs a colon and two minute digits after it; seconds are optional.
        if ((text[at] != 'T' && text[at] != ' ') || !digits(text, at + 1, 2, hour) || at + 3 >= text.size() ||
            text[at + 3] != ':' || !digits(text, at + 4, 2, minute))
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, second)) return std::nullopt;
            at += 3;
        }
        // 24:00 is the end of the day, the next one's midnight.
        if (hour == 24 ? minute != 0 || second != 0 : hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (at < text.size()) {
            if (text[at] == ' ') ++at;
            offset = parse_offset(text.substr(at));
            if (!offset) return std::nullopt;
        }
    }
    if (offset) {
        // The fields are read as UTC and the offset is subtracted, so 08:00+08:00 gives that day's
        // midnight UTC; an hour of 24 simply adds a full day.
        const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
        return (seconds - *offset) * 1000;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime decide whether summer time applies; mktime also moves 24:00 on to the next day's
    // midnight.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1000;
}

std::string local_time(std::int64_t ms, const char* format) {
    // The division truncates, so any sub-second part is dropped.
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the text would not fit in 64 bytes, which gives an empty string.
    return std::string(buf, n);
}

std::vector<std::int64_t> local_day_starts(std::int64_t now_ms, int days) {
    std::time_t now = static_cast<std::time_t>(now_ms / 1000);
    std::tm today{};
    localtime_r(&now, &today);
    // For days = 7, i runs from -6 to 1: eight midnights, from six days back through tomorrow's.
    std::vector<std::int64_t> starts;
    for (int i = -(days - 1); i <= 1; ++i) {
        // mktime carries the day over months and years, and finds midnight across a change of summer time.
        std::tm tm{};
        tm.tm_year = today.tm_year;
        tm.tm_mon = today.tm_mon;
        tm.tm_mday = today.tm_mday + i;
        tm.tm_isdst = -1;
        starts.push_back(static_cast<std::int64_t>(std::mktime(&tm)) * 1000);
    }
    return starts;
}

}  // namespace qyx::site

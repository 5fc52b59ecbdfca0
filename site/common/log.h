#pragma once
// The one way the site writes to stderr. Under systemd (JOURNAL_STREAM set)
// each line starts with the journal's <N> priority and no time, which the
// journal adds itself; elsewhere with an RFC 3339 time and its zone.

#include <string>
#include <string_view>

namespace qyx::site {

// sd-daemon.h's priorities.
enum class LogLevel { Err = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes `text` as whole lines in one write; a text of several lines gets
// the prefix on each.
void log_line(LogLevel level, std::string_view text);

// printf-style, then as log_line.
void log_printf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The prefix of a line written now: "<N>" under the journal, else the time and a space.
std::string log_prefix(LogLevel level, bool journal);

// Whether stderr goes to the journal; read once from the environment.
bool log_to_journal();

}  // namespace qyx::site

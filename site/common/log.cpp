/*
 * Builds stderr lines. log_prefix supplies either the journal priority or a local RFC 3339 time
 * cached per thread, and that prefix is put on each line of the text before the whole block goes
 * to STDERR_FILENO. log_printf formats into a stack buffer, or a heap string when the text is
 * longer, and hands the result to log_line.
 */
#include "site/common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qyx::site {

namespace {

// 2026-12-13T07:01:02+00:00: strftime's %z has no colon.
std::string rfc3339(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    // Under 5 bytes there is no zone to split, so the text goes out unchanged.
    if (n < 5) return std::string(buf, n);
    // Built in steps: GCC 12 warns falsely (-Wrestrict) on inserting into a string.
    std::string out(buf, n - 2);
    out += ':';
    out.append(buf + n - 2, 2);
    return out;
}

// Formatted once a second per thread: the access log writes a line per request.
const std::string& rfc3339_now() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    // Formats again only when the second changes; last starts at -1, so the first call always
    // formats.
    if (const std::time_t t = std::time(nullptr); t != last) {
        text = rfc3339(t);
        last = t;
    }
    return text;
}

}  // namespace

bool log_to_journal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

std::string log_prefix(LogLevel level, bool journal) {
    std::string out;
    if (journal) {
        out += '<';
        out += std::to_string(static_cast<int>(level));
        out += '>';
    } else {
        out += rfc3339_now();
        out += ' ';
    }
    return out;
}

void log_line(LogLevel level, std::string_view text) {
    const std::string prefix = log_prefix(level, log_to_journal());
    std::string out;
    out.reserve(text.size() + prefix.size() + 1);
    for (;;) {
        const std::size_t nl = text.find('\n');
        out += prefix;
        out += text.substr(0, nl);
        out += '\n';
        // A trailing newline adds no empty line: "a\nb\n" gives two prefixed lines, while "a\n\nb"
        // gives three, the middle one just the prefix. An empty text still gives one prefixed
        // line.
        if (nl == std::string_view::npos || nl + 1 == text.size()) break;
        text.remove_prefix(nl + 1);
    }
    // One write, so that lines from several threads never interleave.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        // A partial write continues from where it stopped; an error or a zero-byte write drops the
        // rest.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void log_printf(LogLevel level, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // vsnprintf returns the length it needed, so a text that did not fit is formatted again from
    // the copied va_list into a string one byte longer for the terminator, which pop_back then
    // removes.
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        log_line(level, std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.pop_back();
    log_line(level, big);
}

}  // namespace qyx::site

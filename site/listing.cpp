/*
 * Turns stored messages into UTF-8 text for reading in a terminal. Names and bodies are converted
 * from GBK and stripped of control characters by readable, and receipt times are shown in the
 * local zone.
 */
#include "site/listing.h"

#include <ctime>

#include "site/gbk.h"

namespace qyx::site {

namespace {

std::string local_time(std::int64_t ms) {
    // Milliseconds are truncated to whole seconds: 1500 becomes 1.
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // The reentrant form fills the caller's tm and uses the local time zone, which %z prints as an
    // offset such as +0800.
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

// Terminal-safe UTF-8: newlines kept when multiline (each followed by `indent`), tabs kept,
// every other C0 control and DEL replaced.
std::string readable(const std::string& gbk, const std::string& indent, bool multiline) {
    const std::string utf8 = gbk_to_utf8(gbk);
    std::string out;
    out.reserve(utf8.size() + indent.size());
    // The indent also goes before the first line, not just after each newline.
    out += indent;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // A CR followed by LF is dropped so the pair becomes one newline; a lone CR falls through
        // and is replaced.
        if (multiline && c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
        if (multiline && c == '\n') {
            out += '\n';
            out += indent;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\xEF\xBF\xBD";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string format_messages(const std::vector<StoredMessage>& messages) {
    // An empty list gives one line rather than empty output.
    if (messages.empty()) return "no messages yet\n";
    std::string out;
    for (const StoredMessage& m : messages) {
        // Appended piece by piece: GCC 12 at -O3 misreads "#" + std::string as overlapping.
        out += '#';
        out += std::to_string(m.id);
        out += "  ";
        out += local_time(m.received_ms);
        out += "  ";
        // The peer address is printed as stored, without going through readable.
        out += m.peer;
        out += "  ";
        // An empty name gets a placeholder so the heading never ends in blank separators.
        out += m.name.empty() ? std::string("(no name)") : readable(m.name, "", false);
        out += '\n';
        out += readable(m.body, "    ", true);
        out += "\n\n";
    }
    return out;
}

}  // namespace qyx::site

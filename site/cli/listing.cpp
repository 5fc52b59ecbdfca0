/*
 * Turns stored messages, whose name and body are GBK, into UTF-8 and hands them to a
 * caller-supplied sink one row at a time, as text, CSV or JSON. `row` counts the rows it has
 * written, so the first row can open the output: the CSV header or the JSON "[". `finish` closes
 * the output and covers the empty case. A listing takes any number of `row` calls and then exactly
 * one `finish`. A second `finish` would write its closing text again.
 */
#include "site/cli/listing.h"

#include <cstdio>

#include "site/cli/times.h"
#include "site/content/gbk.h"

namespace qyx::site {

namespace {

// Written in place of each control byte that a row drops, so the drop stays visible without the
// byte reaching the terminal.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Tab does not count as a control here, but CR and LF do, so callers that keep line breaks must
// test for them before calling this.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Terminal-safe UTF-8: newlines kept when multiline (each followed by `indent`), tabs kept,
// every other C0 control and DEL replaced.
std::string readable(const std::string& gbk, const std::string& indent, bool multiline) {
    // Converted before filtering, so bytes of 0x80 and above are whole UTF-8 sequences by now and
    // pass through untouched.
    const std::string utf8 = gbk_to_utf8(gbk);
    std::string out;
    out.reserve(utf8.size() + indent.size());
    out += indent;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // In multiline mode a CRLF pair becomes one line break: the CR is skipped and the LF that
        // follows adds the indent. A lone CR still falls through to the control check and is
        // replaced.
        if (multiline && c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
        // In single-line mode LF is not special, so it reaches `is_control` and is replaced, which
        // keeps a heading on one line.
        if (multiline && c == '\n') {
            out += '\n';
            out += indent;
        } else if (is_control(c)) {
            out += kReplacement;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string text_row(const StoredMessage& m) {
    std::string out;
    // Appended piece by piece: GCC 12 at -O3 misreads "#" + std::string as overlapping.
    out += '#';
    out += std::to_string(m.id);
    out += "  ";
    out += local_time(m.received_ms, kShownTime);
    out += "  ";
    out += m.peer;
    out += "  ";
    // Only a truly empty name gets the placeholder. A name made only of control bytes prints as
    // replacement marks instead.
    out += m.name.empty() ? std::string("(no name)") : readable(m.name, "", false);
    out += '\n';
    // The body starts indented and every kept line break adds the same four spaces, so "a\nb"
    // becomes "    a\n    b".
    out += readable(m.body, "    ", true);
    out += "\n\n";
    return out;
}

// One CSV field, always quoted; line breaks stay (inside quotes), other controls do not.
std::string csv_field(const std::string& utf8) {
    std::string out = "\"";
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // A quote is doubled inside the quoted field, so a"b is written as "a""b".
        if (c == '"') {
            out += "\"\"";
        } else if (is_control(c) && c != '\r' && c != '\n') {
            out += kReplacement;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string json_string(const std::string& utf8) {
    std::string out = "\"";
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

MessageListing::MessageListing(ListFormat format, std::function<void(std::string_view)> out)
    : format_(format), out_(std::move(out)) {}

void MessageListing::row(const StoredMessage& m) {
    // ISO 8601 for the machine formats; the text row has its own.
    const auto when = [&m] { return local_time(m.received_ms, "%Y-%m-%dT%H:%M:%S%z"); };
    switch (format_) {
        case ListFormat::Text:
            out_(text_row(m));
            break;
        case ListFormat::Csv:
            // The header goes out before the first row only. `finish` writes it when there were no
            // rows, so even an empty CSV has its header.
            if (rows_ == 0) out_("id,received,peer,name,message\r\n");
            out_(std::to_string(m.id) + "," + when() + "," + csv_field(m.peer) + "," +
                 csv_field(gbk_to_utf8(m.name)) + "," + csv_field(gbk_to_utf8(m.body)) + "\r\n");
            break;
        case ListFormat::Json:
            // The first row opens the array and each later one starts with ",\n". The array is
            // left open for `finish` to close.
            out_(std::string(rows_ == 0 ? "[\n" : ",\n") + "{\"id\":" + std::to_string(m.id) +
                 ",\"received_ms\":" + std::to_string(m.received_ms) + ",\"received\":" + json_string(when()) +
                 ",\"peer\":" + json_string(m.peer) + ",\"name\":" + json_string(gbk_to_utf8(m.name)) +
                 ",\"message\":" + json_string(gbk_to_utf8(m.body)) + "}");
            break;
    }
    // Counted for every format, since both `row` and `finish` decide on `rows_ == 0`.
    ++rows_;
}

void MessageListing::finish() {
    switch (format_) {
        case ListFormat::Text:
            // Text prints this notice only when nothing came before it. CSV and JSON get their
            // empty forms instead.
            if (rows_ == 0) out_("no messages yet\n");
            break;
        case ListFormat::Csv:
            if (rows_ == 0) out_("id,received,peer,name,message\r\n");
            break;
        case ListFormat::Json:
            out_(rows_ == 0 ? "[]\n" : "\n]\n");
            break;
    }
}

std::string format_messages(const std::vector<StoredMessage>& messages) {
    std::string out;
    // The sink appends to `out` by reference, so `out` holds the whole listing once `finish`
    // returns.
    MessageListing listing(ListFormat::Text, [&](std::string_view s) { out += s; });
    for (const StoredMessage& m : messages) listing.row(m);
    listing.finish();
    return out;
}

}  // namespace qyx::site

/*
 * Splits the caller's raw header text into fields the way a server would read them. next_line cuts
 * one line and its ending off the front. A line starting with a space or tab is folded into the
 * field before it, and any other line starts a new field with a lower-cased name and a trimmed
 * value. The helpers trim blanks and compare ASCII letters without case.
 */
#include "net/header_fields.h"

namespace qyx::detail {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line's content and its line end, split off the front of `rest`.
std::string_view next_line(std::string_view& rest, std::string_view& content) {
    std::size_t end = rest.find_first_of("\r\n");
    std::size_t next = end;
    if (end == std::string_view::npos) next = end = rest.size();
    else next = end + (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1);
    std::string_view line = rest.substr(0, next);
    content = rest.substr(0, end);
    rest.remove_prefix(next);
    return line;
}

// "Name:" and curl's "Name;" (a line sent with an empty value) alike.
std::size_t separator(std::string_view content) { return content.find_first_of(":;"); }

std::string name_of(std::string_view content) {
    std::size_t at = separator(content);
    // With no colon or semicolon the name is empty.
    if (at == std::string_view::npos) return {};
    std::string name(trim_blanks(content.substr(0, at)));
    for (char& c : name) {
        // Only ASCII letters are lowered, so the name does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<HeaderField> header_fields(std::string_view text) {
    std::vector<HeaderField> fields;
    const char* field_start = text.data();
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string_view content;
        const std::string_view line = next_line(rest, content);
        // A blank-led line with no field before it falls through and becomes a field of its own.
        if (!fields.empty() && !content.empty() && is_blank(content.front())) {
            HeaderField& f = fields.back();
            // The text runs from the field's first line through the end of this one; both lie
            // contiguously in the caller's buffer.
            f.text = std::string_view(field_start, static_cast<std::size_t>(line.data() + line.size() - field_start));
            f.folded_names.push_back(name_of(content));
            std::string_view more = trim_blanks(content);
            if (!more.empty()) {
                if (!f.value.empty()) f.value += ' ';
                f.value += more;
            }
            continue;
        }
        field_start = line.data();
        HeaderField f;
        f.text = line;
        f.name = name_of(content);
        // Without a separator the value stays empty.
        if (std::size_t at = separator(content); at != std::string_view::npos) {
            f.value = trim_blanks(content.substr(at + 1));
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

bool names(const HeaderField& field, std::string_view lower_name) {
    if (field.name == lower_name) return true;
    for (const std::string& n : field.folded_names) {
        if (n == lower_name) return true;
    }
    return false;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto a = static_cast<unsigned char>(s[i]);
        auto b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        if (a != b) return false;
    }
    return true;
}

}  // namespace qyx::detail

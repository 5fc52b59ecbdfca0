#pragma once
// The caller's header text as a server reads it, so that a line can be found
// by its name however it is spelt.

#include <string>
#include <string_view>
#include <vector>

namespace qyx::detail {

// One header line with the folded lines (starting with a space or tab) that
// continue it.
struct HeaderField {
    std::string_view text;  // as written, line ends included
    // Lower case, without the spaces and tabs before the colon; empty for a
    // line without a colon.
    std::string name;
    // The names that the folded lines would have to a server that does not
    // unfold them.
    std::vector<std::string> folded_names;
    // After the colon, folded lines joined by a space, blanks trimmed.
    std::string value;
};

// Lines end at LF, CR LF or a lone CR: each of them ends a line for some
// server. A folded line at the very start continues no line of the caller's
// and stands as a field of its own.
std::vector<HeaderField> header_fields(std::string_view text);

// Without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view s);

// ASCII letters compared without case, whatever the locale; other bytes as they are.
bool starts_with_nocase(std::string_view s, std::string_view prefix);
inline bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

// True when the field, or a line folded into it, is named `lower_name`.
bool names(const HeaderField& field, std::string_view lower_name);

}  // namespace qyx::detail

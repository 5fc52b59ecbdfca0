#pragma once
// What the text operations share behind core/text.h; included by core/text_*.cpp only.
// Inline, so the search and case loops compile as they would within one file.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/fatal.h"
#include "core/text.h"

namespace qyx {

Text adopt_text(std::string&& bytes, bool keep_empty);

namespace text_internal {

// Every result buffer is reserved through here, so running out of memory ends
// the program with its report instead of a partial result.
inline std::string sized_buffer(std::size_t n) {
    std::string s;
    try {
        s.reserve(n);
    } catch (const std::exception&) {
        out_of_memory(n);
    }
    return s;
}

inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

inline bool high_bit(unsigned char b) { return b >= 0x80; }

inline unsigned char fold_ascii_lower(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

// An empty result is absent: the convention for every operation but text_concat.
inline Text result(std::string&& bytes) {
    if (bytes.empty()) return Text();
    return adopt_text(std::move(bytes), false);
}

}  // namespace text_internal
}  // namespace qyx

// Case: comparing with or without it, and the case and width mappings.
#include "core/text_internal.h"

namespace qyx {

using text_internal::byte_at;
using text_internal::fold_ascii_lower;
using text_internal::high_bit;
using text_internal::result;
using text_internal::sized_buffer;

namespace {

// Upper-case partner of a GBK two-byte character, for the rows that have case:
// full-width Latin, Greek, Cyrillic and the small Roman numerals.
unsigned gbk_upper(unsigned unit) {
    const unsigned lead = unit >> 8, trail = unit & 0xFF;
    if (lead == 0xA3 && trail >= 0xE1 && trail <= 0xFA) return unit - 0x20;         // ａ..ｚ
    if (lead == 0xA6 && trail >= 0xC1 && trail <= 0xD8) return unit - 0x20;         // α..ω
    if (lead == 0xA7 && trail >= 0xD1 && trail <= 0xF1) return unit - 0x30;         // а..я
    if (lead == 0xA2 && trail >= 0xA1 && trail <= 0xAA) return 0xA200 | (trail + 0x50);  // ⅰ..ⅹ
    return unit;
}

// Splits off the next comparison unit: a GBK two-byte character or one byte.
unsigned next_unit(std::string_view s, std::size_t& i) {
    unsigned char b = byte_at(s, i);
    if (b >= 0x81 && b <= 0xFE && i + 1 < s.size()) {
        unsigned unit = (static_cast<unsigned>(b) << 8) | byte_at(s, i + 1);
        i += 2;
        return unit;
    }
    i += 1;
    return b;
}

}  // namespace

std::int32_t compare_text(const Text& a, const Text& b, bool case_sensitive) {
    const std::string_view x = a.view(), y = b.view();
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        unsigned u = next_unit(x, i), v = next_unit(y, j);
        if (!case_sensitive) {
            u = u > 0xFF ? gbk_upper(u) : fold_ascii_lower(static_cast<unsigned char>(u));
            v = v > 0xFF ? gbk_upper(v) : fold_ascii_lower(static_cast<unsigned char>(v));
        }
        if (u != v) return u < v ? -1 : 1;
    }
    if (i < x.size()) return 1;  // b ended first: it orders first
    if (j < y.size()) return -1;
    return 0;
}

bool text_equal(const Text& a, const Text& b) { return a.view() == b.view(); }

namespace {

template <class Map>
Text map_single_bytes(const Text& text, Map map) {
    const std::string_view t = text.view();
    std::string s = sized_buffer(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        unsigned char b = byte_at(t, i);
        if (high_bit(b)) {
            s.push_back(static_cast<char>(b));
            if (i + 1 < t.size()) s.push_back(t[++i]);  // the trail byte stays as it is
        } else {
            s.push_back(static_cast<char>(map(b)));
        }
    }
    return result(std::move(s));
}

}  // namespace

Text to_upper(const Text& text) {
    return map_single_bytes(text, [](unsigned char b) { return (b >= 'a' && b <= 'z') ? b - 0x20 : b; });
}

Text to_lower(const Text& text) { return map_single_bytes(text, fold_ascii_lower); }

Text to_half_width(const Text& text) {
    const std::string_view t = text.view();
    std::string s = sized_buffer(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        unsigned char b = byte_at(t, i);
        if (!high_bit(b)) {
            s.push_back(static_cast<char>(b));
            continue;
        }
        if (i + 1 >= t.size()) break;  // a lead byte that ends the text is dropped
        unsigned char c = byte_at(t, ++i);
        if (b == 0xA3 && c >= 0xA1 && c <= 0xFE) {
            s.push_back(static_cast<char>(c - 0x80));
        } else if (b == 0xA1 && c == 0xA1) {
            s.push_back(' ');
        } else if (b == 0xA1 && c == 0xAB) {
            s.push_back('~');
        } else if (b == 0xA1 && (c == 0xEE || c == 0xEF)) {
            s.push_back('*');
        } else {
            s.push_back(static_cast<char>(b));
            s.push_back(static_cast<char>(c));
        }
    }
    return result(std::move(s));
}

}  // namespace qyx

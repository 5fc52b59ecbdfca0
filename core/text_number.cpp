// Characters as codes, and numbers to and from text.
#include <charconv>
#include <limits>
#include <optional>

#include "core/text_internal.h"

namespace qyx {

using text_internal::byte_at;
using text_internal::result;

std::int32_t char_code(const Text& text, std::int32_t position) {
    if (position < 1 || position > text.length()) return 0;
    return static_cast<std::int32_t>(static_cast<signed char>(text.view()[static_cast<std::size_t>(position - 1)]));
}

Text char_from_code(std::int32_t code) {
    const char b = static_cast<char>(static_cast<std::uint32_t>(code) & 0xFF);
    if (b == '\0') return Text();
    return result(std::string(1, b));
}

Text int_to_text(std::int32_t value) { return result(std::to_string(value)); }

Text hex_text(std::int32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::uint32_t v = static_cast<std::uint32_t>(value);
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kDigits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    std::string s;
    while (n > 0) s.push_back(buf[--n]);
    return result(std::move(s));
}

namespace {

bool is_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

std::size_t skip_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(byte_at(s, i))) ++i;
    return i;
}

// Where the first significant digit of an unsigned decimal number stands: 0
// for the units, 1 for the tens, -1 for the tenths. Saturates far beyond any
// double's range; nullopt when every digit is zero.
std::optional<std::int64_t> leading_exponent(std::string_view num) {
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    std::size_t e = num.find('e');
    std::string_view mantissa = num.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = num.substr(e + 1);
        bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), kFar);
        if (negative) exponent = -exponent;
    }
    std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        auto place = static_cast<std::int64_t>(point) - static_cast<std::int64_t>(i) - (i < point ? 1 : 0);
        return place + exponent;
    }
    return std::nullopt;
}

// from_chars reads the C locale's form whatever the regional settings; it takes
// no plus sign, and reports a result beyond a double's range instead of giving
// the nearest value, which is then zero or infinity by the number's magnitude.
double parse_c_number(std::string_view num) {
    bool negative = false;
    if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
        negative = num[0] == '-';
        num.remove_prefix(1);
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value, std::chars_format::general);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        const std::optional<std::int64_t> place = leading_exponent(num);
        value = place && *place >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        value = 0.0;
    }
    return negative ? -value : value;
}

}  // namespace

std::int32_t to_int(const Text& text) {
    const Text half = to_half_width(text);
    const std::string_view s = half.view();
    std::size_t i = skip_space(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::uint32_t value = 0;  // unsigned, so that overflow wraps instead of being undefined
    while (i < s.size() && is_digit(byte_at(s, i))) value = value * 10u + static_cast<std::uint32_t>(s[i++] - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

double to_number(const Text& text) {
    const Text half = to_half_width(text);
    const std::string_view s = half.view();
    std::size_t i = skip_space(s);
    // Collect the longest number at the front in the C locale's form, so the
    // reading never depends on the regional settings.
    std::string num;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) num.push_back(s[i++]);
    bool digits = false, point = false;
    for (; i < s.size(); ++i) {
        if (is_digit(byte_at(s, i))) {
            num.push_back(s[i]);
            digits = true;
        } else if (s[i] == '.' && !point) {
            num.push_back('.');
            point = true;
        } else {
            break;
        }
    }
    if (!digits) return 0.0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
        std::size_t j = i + 1;
        std::string exp = "e";
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp.push_back(s[j++]);
        std::size_t first_digit = j;
        while (j < s.size() && is_digit(byte_at(s, j))) exp.push_back(s[j++]);
        if (j > first_digit) num += exp;
    }
    return parse_c_number(num);
}

}  // namespace qyx

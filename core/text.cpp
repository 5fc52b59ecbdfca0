#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/fatal.h"

namespace qyx {

Text adopt_text(std::string&& bytes, bool keep_empty);

namespace {

// Every result buffer is reserved through here, so running out of memory ends
// the program with its report instead of a partial result.
// A download of many megabytes spends more time faulting in fresh 4 KiB pages
// than receiving; asking for huge pages makes that cost vanish. Only a hint:
// where the system has no such advice nothing changes.
void advise_large_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHugePage = 2u << 20;
    if (size < 2 * kHugePage) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void reserve_or_die(std::string& s, std::size_t n) {
    try {
        s.reserve(n);
    } catch (const std::exception&) {
        out_of_memory(n);
    }
}

std::string sized_buffer(std::size_t n) {
    std::string s;
    reserve_or_die(s, n);
    return s;
}

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool high_bit(unsigned char b) { return b >= 0x80; }

unsigned char fold_ascii_lower(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

// An empty result is absent: the convention for every operation but text_concat.
Text result(std::string&& bytes) {
    if (bytes.empty()) return Text();
    return adopt_text(std::move(bytes), false);
}

}  // namespace

Text adopt_text(std::string&& bytes, bool keep_empty) {
    Text t;
    if (bytes.empty() && !keep_empty) return t;
    t.bytes_.emplace(std::move(bytes));
    return t;
}

Text::Text(const char* s) {
    if (s) *this = from_bytes(std::string_view(s));
}

Text Text::from_bytes(std::string_view bytes) {
    auto zero = bytes.find('\0');
    if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
    std::string s = sized_buffer(bytes.size());
    s.assign(bytes);
    return adopt_text(std::move(s), true);
}

Text Text::present_empty() { return adopt_text(std::string(), true); }

ByteBlock::ByteBlock(const ByteBlock& other) { append(other.view()); }

ByteBlock::ByteBlock(ByteBlock&& other) noexcept { swap(other); }

ByteBlock& ByteBlock::operator=(const ByteBlock& other) {
    if (this != &other) {
        ByteBlock copy(other);
        swap(copy);
    }
    return *this;
}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
    ByteBlock gone(std::move(other));
    swap(gone);
    return *this;
}

ByteBlock::~ByteBlock() { std::free(data_); }

void ByteBlock::swap(ByteBlock& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

ByteBlock ByteBlock::from_bytes(std::string_view bytes) {
    ByteBlock b;
    b.append(bytes);
    return b;
}

void ByteBlock::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    void* grown = std::realloc(data_, bytes);
    if (!grown) out_of_memory(bytes);
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
    advise_large_pages(data_, capacity_);
}

void ByteBlock::append(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t need = size_ + bytes.size();
    if (need > capacity_) reserve(std::max(need, capacity_ * 2));
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = need;
}

std::int32_t text_length(const Text& text) { return text.length(); }

Text text_left(const Text& text, std::int32_t n) {
    if (n <= 0) return Text();
    return text_mid(text, 1, n);
}

Text text_right(const Text& text, std::int32_t n) {
    if (n <= 0) return Text();
    std::int32_t len = text.length();
    std::int32_t take = std::min(n, len);
    return text_mid(text, len - take + 1, take);
}

std::string_view detail::mid_view(std::string_view text, std::int32_t start, std::int32_t n) {
    const std::int64_t len = static_cast<std::int64_t>(text.size());
    if (start < 1 || start > len || n <= 0) return {};
    const std::size_t from = static_cast<std::size_t>(start - 1);
    return text.substr(from, std::min<std::size_t>(static_cast<std::size_t>(n), text.size() - from));
}

Text text_mid(const Text& text, std::int32_t start, std::int32_t n) {
    const std::string_view cut = detail::mid_view(text.view(), start, n);
    std::string s = sized_buffer(cut.size());
    s.assign(cut);
    return result(std::move(s));
}

namespace {

bool matches_at(std::string_view hay, std::size_t at, std::string_view wanted, bool ignore_case) {
    if (!ignore_case) return std::memcmp(hay.data() + at, wanted.data(), wanted.size()) == 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (fold_ascii_lower(byte_at(hay, at + i)) != fold_ascii_lower(byte_at(wanted, i))) return false;
    }
    return true;
}

// Position of the next byte equal to a or b in [from, to), or `to`.
class ByteFinder {
public:
    ByteFinder(const unsigned char* p, unsigned char a, unsigned char b) : p_(p), a_(a), b_(b) {}
    std::size_t next(std::size_t from, std::size_t to) {
        if (a_ == b_) return find(a_, from, to);
        if (next_a_ < from || next_a_ == kUnknown) next_a_ = find(a_, from, to);
        if (next_b_ < from || next_b_ == kUnknown) next_b_ = find(b_, from, to);
        return std::min(next_a_, next_b_);
    }

private:
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    std::size_t find(unsigned char c, std::size_t from, std::size_t to) const {
        const void* hit = std::memchr(p_ + from, c, to - from);
        return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p_) : to;
    }
    const unsigned char* p_;
    unsigned char a_, b_;
    std::size_t next_a_ = kUnknown, next_b_ = kUnknown;
};

// Scans the region [from, to) of the text candidate by candidate, stepping over
// two-byte characters as a whole, and returns the 0-based offset of the first
// (or last) match, or npos.
//
// Candidates are not visited one by one: memchr jumps to the next byte that
// could start a match, and whether that byte is a candidate follows from the
// bytes before it. A byte after a byte below 0x80 is always a candidate (that
// byte was a one-byte character or a trail byte); inside a run of high-bit
// bytes, candidates fall on every second byte from the run's start.
std::size_t scan(std::string_view text, std::size_t from, std::size_t to, std::string_view wanted, bool ignore_case,
                 bool want_last) {
    const std::size_t w = wanted.size();
    if (to < from || to - from < w) return std::string_view::npos;
    const std::size_t last_start = to - w;  // later candidates have fewer than w bytes left
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char first = byte_at(wanted, 0), other = first;
    if (ignore_case) {
        first = fold_ascii_lower(first);
        other = (first >= 'a' && first <= 'z') ? static_cast<unsigned char>(first - 0x20) : first;
    }
    ByteFinder finder(p, first, other);
    std::size_t anchor = from;  // a position known to be a candidate
    std::size_t found = std::string_view::npos;
    for (std::size_t pos = from; pos <= last_start;) {
        const std::size_t j = finder.next(pos, last_start + 1);
        if (j > last_start) break;
        bool candidate = true;
        if (j != anchor && p[j - 1] >= 0x80) {
            std::size_t run = j - 1;
            while (run > anchor && p[run - 1] >= 0x80) --run;
            candidate = (j - run) % 2 == 0;
        }
        if (candidate) {
            anchor = j;
            if (matches_at(text, j, wanted, ignore_case)) {
                if (!want_last) return j;
                found = j;
            }
        } else {
            anchor = j - 1;  // j is the trail byte of the character that starts there
        }
        pos = j + 1;
    }
    return found;
}

std::int32_t to_position(std::size_t offset) {
    return offset == std::string_view::npos ? -1 : static_cast<std::int32_t>(offset) + 1;
}

}  // namespace

std::int32_t detail::find_forward(std::string_view t, std::string_view wanted, std::optional<std::int32_t> start,
                                  bool ignore_case) {
    std::size_t from = 0;
    if (start && *start > 1) {
        if (static_cast<std::size_t>(*start) > t.size()) return -1;
        from = static_cast<std::size_t>(*start - 1);
    }
    if (from >= t.size()) return -1;  // empty region
    if (wanted.empty()) return 1;
    return to_position(scan(t, from, t.size(), wanted, ignore_case, false));
}

std::int32_t find_text(const Text& text, const Text& wanted, std::optional<std::int32_t> start, bool ignore_case) {
    return detail::find_forward(text.view(), wanted.view(), start, ignore_case);
}

std::int32_t find_text_reverse(const Text& text, const Text& wanted, std::optional<std::int32_t> start,
                               bool ignore_case) {
    const std::string_view t = text.view();
    std::size_t to = t.size();
    if (start) {
        if (*start <= 1) return -1;
        to = std::min<std::size_t>(static_cast<std::size_t>(*start - 1), t.size());
    }
    if (to == 0) return -1;
    if (wanted.empty()) return 1;
    return to_position(scan(t, 0, to, wanted.view(), ignore_case, true));
}

Text replace_text_at(const Text& text, std::int32_t start, std::int32_t n, const Text& replacement) {
    const std::string_view t = text.view();
    const std::int64_t len = static_cast<std::int64_t>(t.size());
    const std::int64_t p = std::clamp<std::int64_t>(static_cast<std::int64_t>(start) - 1, 0, len);
    const std::int64_t removed = n <= 0 ? 0 : std::min<std::int64_t>(n, len - p);
    const std::string_view head = t.substr(0, static_cast<std::size_t>(p));
    const std::string_view tail = t.substr(static_cast<std::size_t>(p + removed));
    std::string s = sized_buffer(head.size() + replacement.view().size() + tail.size());
    s.append(head).append(replacement.view()).append(tail);
    return result(std::move(s));
}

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

namespace detail {

Text concat_views(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    std::string s = sized_buffer(total);
    for (auto p : parts) s.append(p);
    return adopt_text(std::move(s), true);
}

ByteBlock concat_blocks(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    ByteBlock b;
    b.reserve(total);
    for (auto p : parts) b.append(p);
    return b;
}

}  // namespace detail

Text blank_text(std::int32_t n) {
    if (n <= 0) return Text();
    std::string s = sized_buffer(static_cast<std::size_t>(n));
    s.assign(static_cast<std::size_t>(n), ' ');
    return result(std::move(s));
}

std::int32_t char_code(const Text& text, std::int32_t position) {
    if (position < 1 || position > text.length()) return 0;
    return static_cast<std::int32_t>(static_cast<signed char>(text.view()[static_cast<std::size_t>(position - 1)]));
}

Text char_from_code(std::int32_t code) {
    const char b = static_cast<char>(static_cast<std::uint32_t>(code) & 0xFF);
    if (b == '\0') return Text();
    return result(std::string(1, b));
}

Text copy_text(const Text& text) { return result(std::string(text.view())); }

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

}  // namespace

namespace {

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

Text bytes_to_text(const ByteBlock& block) {
    std::string_view bytes = block.view();
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string s = sized_buffer(bytes.size());
    s.assign(bytes);
    return result(std::move(s));
}

ByteBlock blank_bytes(std::int32_t n) {
    if (n <= 0) return ByteBlock();
    std::string s = sized_buffer(static_cast<std::size_t>(n));
    s.assign(static_cast<std::size_t>(n), '\0');
    return ByteBlock::from_bytes(s);
}

ByteBlock bytes_left(const ByteBlock& block, std::int32_t n) {
    if (n <= 0) return ByteBlock();
    return ByteBlock::from_bytes(block.view().substr(0, static_cast<std::size_t>(n)));
}

}  // namespace qyx

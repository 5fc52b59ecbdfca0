// Searching a text, stepping over two-byte characters as a whole.
#include <algorithm>
#include <cstring>

#include "core/text_internal.h"

namespace qyx {

using text_internal::byte_at;
using text_internal::fold_ascii_lower;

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

}  // namespace qyx

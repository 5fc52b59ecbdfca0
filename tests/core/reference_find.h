/*
 * Walks the search rules literally to give the expected answer for every search test. Positions
 * are 1-based. A forward search covers bytes from start to the end, and a reverse one covers only
 * bytes before start, keeping the last match. Each step skips a whole two-byte character whose
 * first byte is 0x80 or above.
 */
#pragma once
#include <algorithm>
#include <cstdint>
#include <string_view>

namespace qyx::test {

// The search rules walked literally, one candidate after another: the fast
// search must agree with it on every input.
inline std::int32_t reference_find(std::string_view t, std::string_view w, std::int32_t start, bool ignore_case,
                            bool reverse) {
    std::size_t from = 0, to = t.size();
    if (!reverse) {
        if (start > 1) from = static_cast<std::size_t>(start - 1);
        if (from >= t.size()) return -1;
    } else {
        if (start <= 1) return -1;
        to = std::min<std::size_t>(static_cast<std::size_t>(start - 1), t.size());
    }
    if (from >= to) return -1;
    // An empty wanted matches at 1 once the region holds any byte.
    if (w.empty()) return 1;
    auto fold = [&](unsigned char c) { return (ignore_case && c >= 'A' && c <= 'Z') ? c + 32 : c; };
    std::int32_t found = -1;
    for (std::size_t i = from; i < to && to - i >= w.size();) {
        bool same = true;
        for (std::size_t k = 0; k < w.size() && same; ++k)
            same = fold(static_cast<unsigned char>(t[i + k])) == fold(static_cast<unsigned char>(w[k]));
        if (same) {
            found = static_cast<std::int32_t>(i + 1);
            if (!reverse) return found;
        }
        i += static_cast<unsigned char>(t[i]) >= 0x80 ? 2 : 1;
    }
    return found;
}

}  // namespace qyx::test

// Cutting, splicing and joining texts.
#include <algorithm>

#include "core/text_internal.h"

namespace qyx {

using text_internal::result;
using text_internal::sized_buffer;

std::int32_t text_length(const Text& text) { return text.length(); }

Text text_left(const Text& text, std::int32_t n) {
    // A count of zero or less gives an absent text; otherwise text_mid clamps the count, so
    // text_left of "abc" with 5 is "abc".
    if (n <= 0) return Text();
    return text_mid(text, 1, n);
}

Text text_right(const Text& text, std::int32_t n) {
    if (n <= 0) return Text();
    std::int32_t len = text.length();
    // Capping the count at the length keeps the start at 1 or later: "abcde" with n 2 starts at 5
    // - 2 + 1 = 4 and gives "de".
    std::int32_t take = std::min(n, len);
    return text_mid(text, len - take + 1, take);
}

std::string_view detail::mid_view(std::string_view text, std::int32_t start, std::int32_t n) {
    const std::int64_t len = static_cast<std::int64_t>(text.size());
    // A start outside 1..length, or a count of zero or less, gives an empty view.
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

Text replace_text_at(const Text& text, std::int32_t start, std::int32_t n, const Text& replacement) {
    const std::string_view t = text.view();
    const std::int64_t len = static_cast<std::int64_t>(t.size());
    // The 0-based splice point is clamped into 0..len, so a start before 1 splices at the front
    // and one past the end appends; "abcde", start 2, n 2, "X" gives p 1, removed 2, "aXde".
    const std::int64_t p = std::clamp<std::int64_t>(static_cast<std::int64_t>(start) - 1, 0, len);
    const std::int64_t removed = n <= 0 ? 0 : std::min<std::int64_t>(n, len - p);
    const std::string_view head = t.substr(0, static_cast<std::size_t>(p));
    const std::string_view tail = t.substr(static_cast<std::size_t>(p + removed));
    std::string s = sized_buffer(head.size() + replacement.view().size() + tail.size());
    s.append(head).append(replacement.view()).append(tail);
    return result(std::move(s));
}

Text detail::concat_views(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    std::string s = sized_buffer(total);
    for (auto p : parts) s.append(p);
    // Unlike result, keep_empty makes an all-empty join present-empty, not absent.
    return adopt_text(std::move(s), true);
}

Text blank_text(std::int32_t n) {
    if (n <= 0) return Text();
    std::string s = sized_buffer(static_cast<std::size_t>(n));
    s.assign(static_cast<std::size_t>(n), ' ');
    return result(std::move(s));
}

// Going through result turns a present-empty copy into an absent one.
Text copy_text(const Text& text) { return result(std::string(text.view())); }

}  // namespace qyx

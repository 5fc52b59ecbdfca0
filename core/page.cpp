#include "core/page.h"

#include "core/contract.h"

namespace qyx {

Text text_between(const Text& text, const Text& start_marker, const Text& end_marker) {
    // The rest of the page is borrowed, not copied: a page fill cuts seven
    // items out of a page that may be megabytes long.
    const std::int32_t length = text_length(text);
    const std::int32_t a = detail::find_forward(text.view(), start_marker.view(), 1, false);
    // a is not tested: a missing start marker (a = -1) starts the rest near the
    // front, as readers of this page format have always done.
    const std::string_view rest = detail::mid_view(text.view(), a + text_length(start_marker), length);
    const std::int32_t b = detail::find_forward(rest, end_marker.view(), 1, false);
    return copy_text(Text::from_bytes(detail::mid_view(rest, 1, b - 1)));
}

std::int32_t read_total_count(const Text& page_text) {
    return to_int(text_between(page_text, contract::kCountStart, contract::kCountEnd));
}

Text item_text(const ImpressionPage& page, std::int32_t n) {
    if (n < 1 || n > contract::kMaxItems) return Text();
    const Text number = int_to_text(n);
    return text_between(page.page_text, text_concat(number, contract::kItemStart),
                        text_concat(contract::kItemEndHead, number, contract::kItemEndTail));
}

std::int32_t load_impressions(ImpressionPage& page, const ByteBlock& reply) {
    page.page_text = bytes_to_text(reply);
    return read_total_count(page.page_text);
}

}  // namespace qyx

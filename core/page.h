#pragma once
// The impressions page: a count and up to 70 numbered items, each found by a
// plain byte search between two literal markers. The page is never parsed.

#include "text.h"

namespace qyx {

// The one downloaded page, held from the main window's creation to shutdown.
struct ImpressionPage {
    Text page_text;
};

// The bytes after the first start marker up to the first end marker after it;
// no position is tested, so the edges follow from the text operations.
Text text_between(const Text& text, const Text& start_marker, const Text& end_marker);

std::int32_t read_total_count(const Text& page_text);

// Item n (1..70) of the held page; empty outside that range or when missing.
Text item_text(const ImpressionPage& page, std::int32_t n);

// Holds the reply as the page text and returns the impression count.
std::int32_t load_impressions(ImpressionPage& page, const ByteBlock& reply);

}  // namespace qyx

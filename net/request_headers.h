#pragma once
// The request's verb and header lines: the caller's lines first, then the
// routine's defaults each under its condition, handed to curl line by line.

#include <optional>

#include "core/text.h"
#include "net/curl_handle.h"

namespace qyx::detail {

// "POST" in any letter case goes out as written; anything else is "GET".
Text settle_verb(const std::optional<Text>& method);

// The caller's lines, then Accept, Referer, Accept-Language and, for a
// non-GET with a body, Content-Type and Content-Length.
Text build_header_text(const Text& url, const Text& verb, const Text& extra, const Text& body);

// The caller's lines without those that carry credentials (Authorization,
// Cookie), for a hop to a host other than the one the caller named: every
// spelling that some server reads as one of them goes, with its folded lines.
Text without_credentials(const Text& extra);

// The header text as curl's list; false when curl has no memory for it.
bool header_list(const Text& header_text, HeaderList& list);

}  // namespace qyx::detail

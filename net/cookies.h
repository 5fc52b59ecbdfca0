#pragma once
// One Cookie line per request. curl writes its own line for the cookies its
// jar keeps for the address; the caller's cookies then join that line instead
// of going out as a second one.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "core/text.h"

namespace qyx::detail {

// When the jar holds any cookie, or the caller gives more than one Cookie
// line, takes the caller's Cookie lines out of `extra` and returns their
// cookies as "a=b; c=d" for curl to put after the jar's in its one line
// (empty when none is left). A cookie of the caller's that the jar also sends
// to `url` by the same name is left out: the jar's was set by the server
// during this call, after the caller chose its own. Otherwise returns nothing
// and leaves `extra` as written.
std::optional<std::string> take_caller_cookies(CURL* easy, const std::string& url, Text& extra);

}  // namespace qyx::detail

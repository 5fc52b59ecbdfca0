#pragma once
// The URL as curl is to see it, built from the routine's own pieces.

#include <string>

#include "core/text.h"

namespace qyx::detail {

// "http://" + url_host + the port unless it is 80: where the request goes.
// Empty when the host holds a byte that would make curl read the address
// differently (a user name before "@", a query, a second path); no server has
// such a name.
std::string server_address(const Text& url);

// url_path in a form curl's URL parser takes whole; curl needs it to resolve a
// relative Location and to match cookie paths, while the request line itself
// carries url_path unchanged.
std::string parseable_path(const Text& url);

// True when url_path cannot go into a request line: a line break would end
// the line early and turn the rest into header lines.
bool path_breaks_the_line(const Text& url);

}  // namespace qyx::detail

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

// True when the URL holds a line break anywhere. The path goes into the
// request line and the whole URL into the Referer line; a break would end
// either early and turn the rest into header lines of the caller's choosing.
bool breaks_a_line(const Text& url);

}  // namespace qyx::detail

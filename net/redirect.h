#pragma once
// Redirects are followed by the routine rather than by curl, so each hop is
// built like the first: a POST turned into a GET loses its body and the lines
// that announce it.

#include <curl/curl.h>

#include <string>

#include "core/text.h"

namespace qyx::detail {

constexpr int kMaxRedirects = 20;

bool is_redirect_status(long code);

// A Location, perhaps relative, made absolute against the address just asked;
// empty when it cannot be, or when it leaves http and https.
std::string resolve_location(CURL* easy, const std::string& location);

// Scheme, host and port alike: the caller's credentials may go on there.
bool same_origin(const std::string& a, const std::string& b);

// The verb of the next hop: 303, and 301 or 302 after a POST, go on as a GET,
// as browsers do; 307 and 308 repeat the request as it was.
Text next_verb(long code, const Text& verb);

}  // namespace qyx::detail

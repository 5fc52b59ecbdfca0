#include "net/redirect.h"

#include "net/curl_handle.h"

namespace qyx::detail {

bool is_redirect_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string resolve_location(CURL* easy, const std::string& location) {
    char* current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return {};
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return {};
    // The flags curl's own redirect handling uses: a space or a raw byte in
    // the Location is encoded rather than refused.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
        return {};
    }
    char* next = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &next, 0) != CURLUE_OK || !next) return {};
    CurlString owned(next);
    return std::string(owned.get());
}

Text next_verb(long code, const Text& verb) {
    if (code == 303 || ((code == 301 || code == 302) && !text_equal(verb, "GET"))) return "GET";
    return verb;
}

}  // namespace qyx::detail

/*
 * Decides how a redirect goes on: which reply codes count, where a Location leads from the address
 * curl last asked, whether two addresses share scheme, host and port, and which verb the next hop
 * uses. Parsing and resolving go through curl's URL API, and each string curl hands back is held
 * in a CurlString.
 */
#include "net/redirect.h"

#include <string_view>
#include <tuple>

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
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return {};
    const CurlString owned_scheme(scheme);
    const std::string_view s = owned_scheme.get();
    // A Location into any other scheme yields empty, so the reply counts as final.
    if (s != "http" && s != "https") return {};
    char* next = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &next, 0) != CURLUE_OK || !next) return {};
    CurlString owned(next);
    return std::string(owned.get());
}

namespace {

// "scheme://host:port" with the scheme's port filled in and the host in small
// letters; empty when the address does not parse.
std::string origin(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return {};
    std::string result;
    for (auto [part, flags, separator] : {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
                                          std::tuple{CURLUPART_PORT, unsigned{CURLU_DEFAULT_PORT}, ""}}) {
        char* value = nullptr;
        if (curl_url_get(u.get(), part, &value, flags) != CURLUE_OK || !value) return {};
        CurlString owned(value);
        for (const char* c = owned.get(); *c; ++c) {
            result += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
        }
        result += separator;
    }
    return result;
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
    const std::string oa = origin(a);
    // Two unparseable addresses both give empty; the check keeps them from matching.
    return !oa.empty() && oa == origin(b);
}

Text next_verb(long code, const Text& verb) {
    // A POST met by 302 goes on as GET; a GET stays GET; 307 and 308 keep POST.
    if (code == 303 || ((code == 301 || code == 302) && !text_equal(verb, "GET"))) return "GET";
    return verb;
}

}  // namespace qyx::detail

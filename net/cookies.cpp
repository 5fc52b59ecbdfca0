/*
 * Removes the caller's Cookie lines from its extra header text and joins their pairs into one
 * value for curl to send after its own jar's cookies. address_of parses the URL with curl's URL
 * API into the host, path and security that curl's cookie engine matches on. names_sent walks the
 * jar's cookie list and keeps the names that pass the domain, path, expiry and secure tests.
 * take_caller_cookies then drops each caller cookie whose name is on that list.
 */
#include "net/cookies.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "net/curl_handle.h"
#include "net/header_fields.h"

namespace qyx::detail {

namespace {

// The request as curl's cookie engine sees it.
struct Address {
    std::string host;  // without the brackets of an IPv6 address
    std::string path;
    bool secure = false;
    bool is_ip = false;
};

std::optional<Address> address_of(const std::string& url) {
    UrlHandle u(curl_url());
    // CURLU_PATH_AS_IS leaves dot segments such as /a/../b unresolved; any failure to create or
    // parse gives no address, and then no caller cookie is dropped.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        CurlString owned(value);
        return std::string(owned.get());
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto path = part(CURLUPART_PATH);
    if (!scheme || !host || !path) return std::nullopt;
    Address a;
    a.host = *host;
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    // A path that is empty or lacks a leading slash is matched as /.
    a.path = path->empty() || path->front() != '/' ? "/" : *path;
    unsigned char buf[sizeof(in6_addr)];
    // buf is sized for an IPv6 address, so an IPv4 one fits too; only whether either parse
    // succeeds is kept.
    a.is_ip = inet_pton(AF_INET, a.host.c_str(), buf) == 1 || inet_pton(AF_INET6, a.host.c_str(), buf) == 1;
    // curl counts these hosts as secure without TLS.
    a.secure = equal_nocase(*scheme, "https") || equal_nocase(a.host, "localhost") || a.host == "127.0.0.1" ||
               a.host == "::1";
    return a;
}

bool path_matches(std::string_view cookie_path, std::string_view path) {
    // A cookie path that is empty or not absolute matches every request path.
    if (cookie_path.empty() || cookie_path.front() != '/') return true;
    if (cookie_path.size() > 1 && cookie_path.back() == '/') cookie_path.remove_suffix(1);
    if (cookie_path == "/") return true;
    // With the trailing slash dropped, /a matches /a and /a/b but not /ab.
    return path.starts_with(cookie_path) && (path.size() == cookie_path.size() || path[cookie_path.size()] == '/');
}

// The names of the jar's cookies that curl sends to `to`, by the rules of its
// cookie engine. The jar lists each cookie as a line of the Netscape cookie
// file: domain, subdomains too, path, secure only, expiry, name, value.
std::vector<std::string> names_sent(CURL* easy, const Address& to) {
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &raw) != CURLE_OK) return {};
    const HeaderList jar(raw);
    std::vector<std::string> names;
    const auto now = static_cast<long long>(std::time(nullptr));
    for (const curl_slist* item = jar.get(); item; item = item->next) {
        std::string_view line = item->data;
        // HttpOnly cookies carry this 10-byte prefix before their domain; the rest of the line
        // reads like any other.
        if (line.starts_with("#HttpOnly_")) line.remove_prefix(10);
        std::vector<std::string_view> f;
        // Cuts at most six tab-ended fields; the value, the seventh, stays in line and is not
        // needed.
        for (std::size_t at; f.size() < 6 && (at = line.find('\t')) != std::string_view::npos;) {
            f.push_back(line.substr(0, at));
            line.remove_prefix(at + 1);
        }
        if (f.size() != 6) continue;
        std::string_view domain = f[0];
        const bool subdomains = f[1] == "TRUE";
        if (subdomains && domain.starts_with('.')) domain.remove_prefix(1);
        const long long expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
        // An expiry of 0 marks a session cookie, which is kept.
        if (expires != 0 && expires < now) continue;
        if (f[3] == "TRUE" && !to.secure) continue;
        // Host a.example.org matches domain example.org: 13 and 11 bytes, the byte before the last
        // 11 is a dot, and the tails agree without case. An IP host matches only exactly.
        const bool domain_ok =
            equal_nocase(to.host, domain) ||
            (subdomains && !to.is_ip && to.host.size() > domain.size() &&
             to.host[to.host.size() - domain.size() - 1] == '.' &&
             equal_nocase(std::string_view(to.host).substr(to.host.size() - domain.size()), domain));
        if (domain_ok && path_matches(f[2], to.path)) names.emplace_back(f[5]);
    }
    return names;
}

bool jar_is_empty(CURL* easy) {
    curl_slist* raw = nullptr;
    // A failed query counts as an empty jar.
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &raw) != CURLE_OK) return true;
    return HeaderList(raw) == nullptr;
}

}  // namespace

std::optional<std::string> take_caller_cookies(CURL* easy, const std::string& url, Text& extra) {
    const std::vector<HeaderField> fields = header_fields(extra.view());
    int cookie_lines = 0;
    for (const HeaderField& f : fields) cookie_lines += f.name == "cookie" ? 1 : 0;
    // One Cookie line with an empty jar needs no merging, so extra stays for curl to send as
    // written.
    if (cookie_lines == 0 || (cookie_lines == 1 && jar_is_empty(easy))) return std::nullopt;

    std::vector<std::string> jar_names;
    if (auto to = address_of(url)) jar_names = names_sent(easy, *to);
    std::string rest;
    std::string cookies;
    for (const HeaderField& f : fields) {
        if (f.name != "cookie") {
            // Other fields go back as written, folded lines and line ends included.
            rest += f.text;
            continue;
        }
        std::string_view value = f.value;
        while (!value.empty()) {
            std::size_t end = value.find(';');
            std::string_view pair = trim_blanks(value.substr(0, end));
            // Without a semicolon the whole remainder is consumed, which ends the loop.
            value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
            if (pair.empty()) continue;
            // A pair without = is taken whole as its name.
            const std::string_view name = trim_blanks(pair.substr(0, pair.find('=')));
            bool clash = false;
            for (const std::string& n : jar_names) clash = clash || n == name;
            if (clash) continue;
            if (!cookies.empty()) cookies += "; ";
            cookies += pair;
        }
    }
    extra = Text::from_bytes(rest);
    return cookies;
}

}  // namespace qyx::detail

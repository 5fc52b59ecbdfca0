#include "net/url.h"

#include <string_view>

#include "net/http.h"

namespace qyx {

namespace {

// The server part of the URL, still with its port and in its own letter case.
Text host_part(const Text& url) {
    if (compare_text(text_left(url, 7), "http://", false) == 0) {
        std::int32_t p = find_text(url, "/", 8);
        return p > 0 ? text_mid(url, 8, p - 8) : replace_text_at(url, 1, 7);
    }
    std::int32_t p = find_text(url, "/", 1);
    return p > 0 ? text_left(url, p - 1) : copy_text(url);
}

}  // namespace

Text url_host(const Text& url) {
    Text host = host_part(url);
    std::int32_t q = find_text(host, ":", 1);
    if (q > 0) host = text_left(host, q - 1);
    return to_lower(host);
}

std::int32_t url_port(const Text& url) {
    const Text host = host_part(url);
    std::int32_t q = find_text(host, ":", 1);
    Text port_text = q > 0 ? text_right(host, text_length(host) - q) : Text("80");
    double port = to_number(port_text);
    // Truncate toward zero; a number beyond 32 bits has no sensible port.
    if (!(port > -2147483649.0 && port < 2147483648.0)) return 0;
    return static_cast<std::int32_t>(port);
}

Text url_path(const Text& url) {
    Text host = url_host(url);
    std::int32_t a = find_text(url, host, 1, true);
    std::int32_t b = find_text(url, "/", a);
    if (b > 0) return text_right(url, text_length(url) - b + 1);
    return "/";
}

std::string detail::server_address(const Text& url) {
    const Text host = url_host(url);
    for (unsigned char c : host.view()) {
        if (c <= 0x20 || c == 0x7F || std::string_view("@?#/\\[]").find(static_cast<char>(c)) != std::string_view::npos) {
            return {};
        }
    }
    std::int32_t port = url_port(url);
    std::string s = "http://";
    s += host.view();
    // Port 0 is the client's default port, which is 80 for http.
    if (port != 0 && port != 80) {
        s += ':';
        s += std::to_string(port);
    }
    return s;
}

std::string detail::parseable_path(const Text& url) {
    // What curl's parser refuses or reads as the end of the path (a space,
    // control bytes, "#") and bytes beyond ASCII are escaped; everything else,
    // escapes already there included, stays as written.
    constexpr char kHex[] = "0123456789ABCDEF";
    const Text path = url_path(url);
    std::string out;
    for (unsigned char c : path.view()) {
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool detail::breaks_a_line(const Text& url) {
    return url.view().find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace qyx

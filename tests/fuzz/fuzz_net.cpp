// Any bytes as a URL, as a form field and as the caller's header lines: the
// URL pieces, the encoding and the credential filter must follow their rules,
// never crash or read out of range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/feedback.h"
#include "net/header_fields.h"
#include "net/http.h"
#include "net/request_headers.h"

namespace {

using namespace qyx;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case digits are wrong too
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Text input = Text::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view url = input.view();

    // A ':' or '/' may hide as the second byte of a two-byte character, so
    // the host is only known to be a lower-cased piece of the URL.
    const Text host = url_host(input);
    check(host.length() <= input.length());

    (void)url_port(input);

    const Text path = url_path(input);
    check(!path.view().empty() && path.view().front() == '/');
    check(path.view() == "/" || url.ends_with(path.view()));

    const Text encoded = percent_encode(input);
    std::string decoded;
    std::string_view e = encoded.view();
    for (std::size_t i = 0; i < e.size();) {
        auto c = static_cast<unsigned char>(e[i]);
        if (is_alnum(c)) {
            decoded += e[i];
            ++i;
            continue;
        }
        check(c == '%' && i + 2 < e.size());
        int hi = hex_value(e[i + 1]);
        int lo = hex_value(e[i + 2]);
        check(hi >= 0 && lo >= 0);
        auto byte = static_cast<unsigned char>(hi * 16 + lo);
        check(!is_alnum(byte));  // a letter or digit is never encoded
        decoded += static_cast<char>(byte);
        i += 3;
    }
    check(decoded == url);

    const Text body = feedback_body(input, input);
    check(body.view() == "user_name=" + std::string(e) + "&user_post=" + std::string(e));

    // The fields cover the text exactly, in order.
    std::string joined;
    for (const detail::HeaderField& f : detail::header_fields(url)) joined += f.text;
    check(joined == url);
    // What goes to another host names no credential, however it is read.
    const Text kept = detail::without_credentials(input);
    check(kept.length() <= input.length());
    for (const detail::HeaderField& f : detail::header_fields(kept.view())) {
        check(!detail::names(f, "authorization") && !detail::names(f, "cookie"));
    }
    return 0;
}

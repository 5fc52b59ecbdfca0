/*
 * Converts text between UTF-8 and GBK through iconv, and finds the first byte of invalid UTF-8.
 * Each conversion opens its own iconv descriptor and holds it in a Converter that closes it on
 * every return path. The text is drained through convert in 4 KiB steps. utf8_to_gbk fails on any
 * character it cannot convert, while gbk_to_utf8 replaces each bad byte and carries on.
 */
#include "site/content/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace qyx::site {

namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

Converter open_converter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open signals failure with (iconv_t)-1 rather than null, so that case becomes an empty
    // Converter here.
    if (cd == reinterpret_cast<iconv_t>(-1)) return Converter();
    return Converter(cd);
}

// Converts as much as it can; returns false at an invalid or incomplete
// sequence with `in` pointing at it.
bool convert(void* cd, const char*& in, std::size_t& in_left, std::string& out) {
    char buf[4096];
    while (in_left > 0) {
        char* inp = const_cast<char*>(in);
        char* outp = buf;
        std::size_t out_left = sizeof buf;
        std::size_t r = iconv(static_cast<iconv_t>(cd), &inp, &in_left, &outp, &out_left);
        out.append(buf, static_cast<std::size_t>(outp - buf));
        in = inp;
        // E2BIG only means buf filled up; its contents are already appended, so the loop goes on
        // with a fresh buffer. Any other error, such as an invalid sequence or one cut short at
        // the end, stops with in at its first byte.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Narrowing the second byte's range rejects overlong forms, UTF-16 surrogates and code
        // points past U+10FFFF at their lead byte.
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            // Stray continuation bytes and the bytes C0, C1 and F5 to FF can never start a
            // sequence.
            return i;
        }
        // A sequence cut off by the end of the text is reported at its lead byte: "a\xC3" gives 1.
        if (i + len > n) return i;
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
        i += len;
    }
    return std::nullopt;
}

std::optional<std::string> utf8_to_gbk(std::string_view utf8) {
    Converter cd = open_converter("GBK", "UTF-8");
    if (!cd) return std::nullopt;
    std::string out;
    const char* in = utf8.data();
    std::size_t left = utf8.size();
    // Null when no converter opens, or when any character is invalid UTF-8 or has no GBK form.
    if (!convert(cd.get(), in, left, out)) return std::nullopt;
    return out;
}

std::string gbk_to_utf8(std::string_view gbk) {
    Converter cd = open_converter("UTF-8", "GBK");
    std::string out;
    // Without a converter the result is empty.
    if (!cd) return out;
    const char* in = gbk.data();
    std::size_t left = gbk.size();
    // Each byte that fails becomes one U+FFFD and is skipped, and the null call resets the
    // converter's shift state before continuing. A lone lead byte at the end therefore ends the
    // output with U+FFFD.
    while (!convert(cd.get(), in, left, out)) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        ++in;
        --left;
        iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace qyx::site

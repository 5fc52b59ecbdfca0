#include "net/request_headers.h"

#include <string>
#include <string_view>

#include "net/header_fields.h"

namespace qyx::detail {

namespace {

constexpr const char kAcceptLine[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*\r\n";
constexpr const char kLanguageLine[] = "Accept-Language: zh-cn\r\n";
constexpr const char kFormTypeLine[] = "Content-Type: application/x-www-form-urlencoded\r\n";

}  // namespace

Text settle_verb(const std::optional<Text>& method) {
    Text m = method.value_or(Text());
    if (text_equal(to_upper(m), "POST")) return m;
    return "GET";
}

Text build_header_text(const Text& url, const Text& verb, const Text& extra, const Text& body) {
    Text h = text_concat(extra);
    if (find_text(h, "Accept: ", std::nullopt, true) == -1) h = text_concat(h, kAcceptLine);
    if (find_text(h, "Referer: ", std::nullopt, true) == -1) h = text_concat(h, "Referer: ", url, "\r\n");
    if (find_text(h, "Accept-Language: ", std::nullopt, true) == -1) h = text_concat(h, kLanguageLine);
    if (!text_equal(verb, "GET") && text_length(body) > 0) {
        h = text_concat(h, kFormTypeLine, "Content-Length: ", int_to_text(text_length(body)), "\r\n");
    }
    return h;
}

Text without_credentials(const Text& extra) {
    std::string kept;
    for (const HeaderField& field : header_fields(extra.view())) {
        if (!names(field, "authorization") && !names(field, "cookie")) kept += field.text;
    }
    return Text::from_bytes(kept);
}

// curl sends the lines after its own Host and User-Agent lines, in this order
// and unchanged.
bool header_list(const Text& header_text, HeaderList& list) {
    std::string_view rest = header_text.view();
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        // curl ends each line with CR LF; a bare line end before that would
        // make an empty line, which ends the head early.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::string item(line);
        std::size_t colon = item.find(':');
        // curl drops "Name:" with nothing after it; "Name;" is its spelling for
        // a line that goes out empty.
        if (colon != std::string::npos && item.find_first_not_of(" \t", colon + 1) == std::string::npos) {
            item.resize(colon);
            item += ';';
        }
        if (!append_line(list, item)) return false;
    }
    // Lines curl would add by itself: an empty value keeps each of them off the
    // wire, so nothing stands beside or contradicts the lines above.
    for (const char* off : {"Accept:", "Expect:", "Content-Type:", "Content-Length:"}) {
        if (!append_line(list, off)) return false;
    }
    return true;
}

}  // namespace qyx::detail

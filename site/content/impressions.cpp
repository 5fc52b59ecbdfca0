/*
 * Turns the UTF-8 impressions data file into the GBK page the program reads. read_impressions
 * loads the raw bytes and hands them to parse_impressions, which checks each line in turn and
 * keeps every non-blank, non-comment line as GBK together with its line number.
 * build_impressions_page then writes the page count and the first served_count items between
 * numbered markers. Before returning, it reads the page back through load_impressions and
 * item_text and turns any mismatch into an error that points at the data line that caused it.
 * load_impressions_page runs both steps and passes the first error through.
 */
#include "site/content/impressions.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "core/contract.h"
#include "core/page.h"
#include "site/content/gbk.h"

namespace qyx::site {

namespace {

// These bytes go into the page exactly as written, with no utf8_to_gbk pass.
constexpr char kTitle[] = "\xC7\xA9\xD3\xEF\xCF\xBB \xA1\xA4 \xD3\xA1\xCF\xF3";  // 签语匣 · 印象

// Which line's text holds byte offset `pos` of the page, 0 when none does.
int line_at(const std::vector<Impression>& items, const std::vector<std::size_t>& starts,
            std::size_t pos) {
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (pos >= starts[i] && pos < starts[i] + items[i].gbk.size()) return items[i].line;
    return 0;
}

bool is_blank(const std::string& s) {
    return s.find_first_not_of(" \t") == std::string::npos;
}

std::string start_marker(std::size_t n) { return std::to_string(n) + contract::kItemStart; }
std::string end_marker(std::size_t n) {
    // Appended in steps: GCC 12 at -O3 warns falsely (-Wrestrict) on literal + string.
    std::string marker = contract::kItemEndHead;
    marker += std::to_string(n);
    marker += contract::kItemEndTail;
    return marker;
}

}  // namespace

// For example, ("data.txt", 7, "holds a zero byte") gives "data.txt:7: holds a zero byte". A line
// of 0 or less gives just "data.txt: reason".
Error data_error(const std::string& file, int line, const std::string& reason) {
    std::string text = file;
    if (line > 0) text += ':' + std::to_string(line);
    return Error{ErrorKind::Invalid, text + ": " + reason};
}

Result<ImpressionList> read_impressions(const std::string& path) {
    // Binary mode keeps CR bytes as they are, so parse_impressions handles CRLF files itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return data_error(path, 0, "cannot open the impressions data file");
    }
    std::ostringstream content;
    content << in.rdbuf();
    // A missing file is caught above. This check catches a stream that fails part-way through the
    // read.
    if (in.bad()) {
        return data_error(path, 0, "cannot read the impressions data file");
    }
    return parse_impressions(path, content.str());
}

Result<ImpressionList> parse_impressions(const std::string& path, const std::string& content) {
    ImpressionList list;
    std::size_t pos = 0;
    // A leading UTF-8 byte-order mark is skipped, so it neither counts as text nor fails the UTF-8
    // check.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    int line_no = 0;
    // A final newline ends the loop without producing an extra empty line, and a last line with no
    // newline is still read up to the end of the content.
    while (pos < content.size()) {
        ++line_no;
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();

        // The UTF-8 check and the zero-byte check run before comments and blank lines are skipped,
        // so even comment lines must pass both. The reported byte is 1-based.
        if (auto bad = first_invalid_utf8(line)) {
            return data_error(path, line_no, "not valid UTF-8 (byte " + std::to_string(*bad + 1) + " of the line)");
        }
        if (line.find('\0') != std::string::npos) {
            return data_error(path, line_no, "holds a zero byte");
        }
        if (is_blank(line) || line[0] == '#') continue;
        // The page is HTML that browsers open too; the program would show the
        // mark-up as text anyway.
        if (line.find_first_of("<>") != std::string::npos)
            return data_error(path, line_no, "holds '<' or '>', which the page cannot carry as text");
        // Only lines that have passed every earlier check are converted. Because they are known to
        // be valid UTF-8, a failure here can only mean a character with no GBK form.
        auto gbk = utf8_to_gbk(line);
        if (!gbk) {
            return data_error(path, line_no, "holds a character that GBK cannot encode");
        }
        list.items.push_back({line_no, std::move(*gbk)});
    }
    // A file that contains only comments or blank lines is rejected here, so a successful list
    // always has at least one item.
    if (list.items.empty()) {
        return data_error(path, 0, "holds no impressions");
    }
    return list;
}

std::size_t served_count(const ImpressionList& list) {
    // Items past the limit stay in the list, but they never reach the page.
    return std::min(list.items.size(), static_cast<std::size_t>(contract::kMaxItems));
}

std::size_t page_count_for(std::size_t served) {
    // Rounds up to whole pages of seven items. For example, 8 served items give 2 pages, and the
    // count is 20.
    const std::size_t pages = (served + kItemsPerPage - 1) / kItemsPerPage;
    return pages * kCountPerPage;
}

Result<std::string> build_impressions_page(const ImpressionList& list, const std::string& path) {
    const auto& items = list.items;
    const std::size_t count = served_count(list);
    const std::size_t said = page_count_for(count);
    std::string page;
    page.reserve(1024 + count * 64);
    // The mark-up before the list carries no "n-" and no "/n</p>": the program
    // takes the first occurrence of each marker anywhere in the page.
    page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"gbk\">\n<title>";
    page += kTitle;
    page += "</title>\n<style>\nbody{font-family:sans-serif;max-width:40em;margin:2em auto;"
            "padding:0 1em;color:#333;line-height:1.6}\nh1{font-size:1.4em}\n"
            "p{margin:.2em 0}\n</style>\n</head>\n<body>\n";
    page += contract::kCountStart;
    page += std::to_string(said);
    page += contract::kCountEnd;
    page += "\n";

    // Each entry is the page offset just after the item's start marker. The check below compares
    // against these offsets.
    std::vector<std::size_t> starts;  // where each item's text begins
    starts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        page += "<p>";
        page += start_marker(i + 1);
        starts.push_back(page.size());
        page += items[i].gbk;
        page += end_marker(i + 1);
        page += "</p>\n";
    }
    page += "</body>\n</html>\n";

    // Read the page back as the program does: every served item must come out whole.
    ImpressionPage held;
    // The returned count must match exactly. If the program would read a different number, or none
    // at all, the page is refused.
    if (load_impressions(held, ByteBlock::from_bytes(page)) != static_cast<std::int32_t>(said)) {
        return data_error(path, 0, "the page would carry no readable count");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = i + 1;
        if (item_text(held, static_cast<std::int32_t>(n)).str() == items[i].gbk) continue;
        // Every start marker was written into the page, so this search always finds one. The
        // question is whether the first match is the marker placed for item n.
        const std::size_t first = page.find(start_marker(n));
        // An earlier copy of item n's start marker means some text before it contains that marker.
        // line_at names the line whose text holds it. For example, if item 3's text contains
        // "12-", the error points at item 3's line.
        if (first + start_marker(n).size() != starts[i])
            return data_error(path, line_at(items, starts, first),
                              "holds \"" + start_marker(n) + "\", which would hide impression " +
                                  std::to_string(n) + " from the program; reword it");
        // The start marker was in place, so the text must contain item n's end marker, which cuts
        // it short. The item's own line is blamed.
        return data_error(path, items[i].line,
                          "holds \"" + end_marker(n) + "\", which would cut impression " +
                              std::to_string(n) + " short; reword it");
    }
    return page;
}

Result<std::string> load_impressions_page(const std::string& path) {
    auto list = read_impressions(path);
    // The read or parse error is passed through unchanged. A page is only built from a list that
    // parsed.
    if (!list) return list.error();
    return build_impressions_page(*list, path);
}

}  // namespace qyx::site

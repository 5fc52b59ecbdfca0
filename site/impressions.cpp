/*
 * Reads the UTF-8 impressions file into GBK lines, then builds the GBK page and proves that each
 * item can be recovered by first-occurrence search. read_impressions loads the bytes and defers to
 * parse_impressions, which checks each line and records its file line number in the Impression.
 * build_impressions_page writes the heading count and the numbered items, recording where each
 * marker and text starts, then repeats the search and compares the positions it finds. Any problem
 * comes back as a DataError naming the file and, when one applies, the line.
 */
#include "site/impressions.h"

#include <fstream>
#include <sstream>

#include "site/gbk.h"

namespace qyx::site {

namespace {

// GBK forms of the page's fixed texts; sources are UTF-8, so the bytes are spelled out.
constexpr char kCountStart[] = "<h1>\xB9\xB2";                 // <h1>共
constexpr char kCountEnd[] = "\xCC\xF5\xD3\xA1\xCF\xF3</h1>";  // 条印象</h1>
constexpr char kTitle[] = "\xC7\xA9\xD3\xEF\xCF\xBB \xA1\xA4 \xD3\xA1\xCF\xF3";  // 签语匣 · 印象

// Which line's text holds byte offset `pos` of the page, 0 when none does.
int line_at(const std::vector<Impression>& items, const std::vector<std::size_t>& starts,
            std::size_t pos) {
    // A linear scan over the half-open range of each text: a text starting at 100 with 5 bytes
    // covers offsets 100 to 104.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (pos >= starts[i] && pos < starts[i] + items[i].gbk.size()) return items[i].line;
    // Zero when the offset falls in mark-up or a marker rather than in some item's text.
    return 0;
}

bool is_blank(const std::string& s) {
    // Only spaces and tabs count as blank; an empty line is blank too, since find_first_not_of
    // returns npos.
    return s.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

std::string DataError::message() const {
    std::ostringstream out;
    out << file;
    if (line > 0) out << ':' << line;
    out << ": " << reason;
    return out.str();
}

std::variant<ImpressionList, DataError> read_impressions(const std::string& path) {
    // Binary mode keeps CR bytes intact; the parser strips them itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) return DataError{path, 0, "cannot open the impressions data file"};
    std::ostringstream content;
    content << in.rdbuf();
    // Only a hard read error is reported here; an empty file goes on to the parser and fails there
    // for holding no impressions.
    if (in.bad()) return DataError{path, 0, "cannot read the impressions data file"};
    return parse_impressions(path, content.str());
}

std::variant<ImpressionList, DataError> parse_impressions(const std::string& path,
                                                          const std::string& content) {
    ImpressionList list;
    std::size_t pos = 0;
    // A byte-order mark is skipped only at the very start of the content.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    int line_no = 0;
    while (pos < content.size()) {
        // Every line is counted, blank and comment lines included, so numbers match the file as an
        // editor shows it.
        ++line_no;
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        // With no final newline, end is size() and pos becomes size() + 1, ending the loop; a
        // trailing newline yields no extra empty line.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();

        // The offset is zero-based and shown one-based: offset 0 is reported as byte 1.
        if (auto bad = first_invalid_utf8(line))
            return DataError{path, line_no,
                             "not valid UTF-8 (byte " + std::to_string(*bad + 1) + " of the line)"};
        // Valid UTF-8 may contain a zero byte, so it is checked separately.
        if (line.find('\0') != std::string::npos)
            return DataError{path, line_no, "holds a zero byte"};
        // Checks run before skipping, so an invalid comment line still fails; '#' counts only as
        // the first byte, so an indented '#' is an impression.
        if (is_blank(line) || line[0] == '#') continue;
        auto gbk = utf8_to_gbk(line);
        if (!gbk) return DataError{path, line_no, "holds a character that GBK cannot encode"};
        list.items.push_back({line_no, std::move(*gbk)});
    }
    if (list.items.empty()) return DataError{path, 0, "holds no impressions"};
    return list;
}

std::variant<std::string, DataError> build_impressions_page(const ImpressionList& list,
                                                            const std::string& path) {
    const auto& items = list.items;
    std::string page;
    page.reserve(1024 + items.size() * 64);
    // The mark-up before the list carries no "n-" and no "/n</p>": the program
    // takes the first occurrence of each marker anywhere in the page.
    page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"gbk\">\n<title>";
    page += kTitle;
    page += "</title>\n<style>\nbody{font-family:sans-serif;max-width:40em;margin:2em auto;"
            "padding:0 1em;color:#333;line-height:1.6}\nh1{font-size:1.4em}\n"
            "p{margin:.2em 0}\n</style>\n</head>\n<body>\n";
    page += kCountStart;
    // The count is every item parsed, the same number the markers run up to.
    page += std::to_string(items.size());
    page += kCountEnd;
    page += "\n";

    std::vector<std::size_t> starts;      // where each item's text begins
    std::vector<std::size_t> marker_at;   // where each item's start marker begins
    starts.reserve(items.size());
    marker_at.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        page += "<p>";
        // The marker's position just after "<p>" is what the first-occurrence search must find
        // again.
        marker_at.push_back(page.size());
        page += n;
        page += '-';
        // The text starts right after "n-".
        starts.push_back(page.size());
        page += items[i].gbk;
        page += '/';
        page += n;
        page += "</p>\n";
    }
    page += "</body>\n</html>\n";

    // Cut every item out the way the program does and make sure it comes out whole.
    const std::size_t count_at = page.find(kCountStart);
    if (count_at == std::string::npos || page.find(kCountEnd, count_at) == std::string::npos)
        return DataError{path, 0, "the page would carry no readable count"};
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // If item 1's text held "3-", the search for item 3 would land inside item 1, and line_at
        // would name item 1's line.
        const std::size_t start = page.find(n + "-");
        if (start != marker_at[i])
            return DataError{path, line_at(items, starts, start),
                             "holds \"" + n + "-\", which would hide impression " + n +
                                 " from the program; reword it"};
        // The search starts past "n-", so the first "/n</p>" must be the one right after this
        // item's text; one inside the text is found first and fails.
        const std::size_t end = page.find("/" + n + "</p>", start + n.size() + 1);
        if (end != starts[i] + items[i].gbk.size())
            return DataError{path, items[i].line,
                             "holds \"/" + n + "</p>\", which would cut impression " + n +
                                 " short; reword it"};
    }
    return page;
}

}  // namespace qyx::site

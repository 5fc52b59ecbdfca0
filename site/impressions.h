#pragma once
// The impressions page: built once at start from the UTF-8 data file, held as
// GBK bytes and served as they are.

#include <string>
#include <variant>
#include <vector>

namespace qyx::site {

struct Impression {
    int line = 0;      // line of the data file, for messages
    std::string gbk;   // the text as it goes on the page
};

struct ImpressionList {
    std::vector<Impression> items;
};

// What stops the site at start: the file, the line (0 when none applies) and why.
struct DataError {
    std::string file;
    int line = 0;
    std::string reason;
    std::string message() const;  // "file:line: reason"
};

// One impression per line; blank lines and lines starting with '#' are skipped,
// a UTF-8 byte-order mark and CR line ends are allowed. The file must exist,
// be valid UTF-8, hold at least one impression and say nothing GBK cannot.
std::variant<ImpressionList, DataError> read_impressions(const std::string& path);
std::variant<ImpressionList, DataError> parse_impressions(const std::string& path,
                                                          const std::string& content);

// The whole page in GBK: the count between "<h1>共" and "条印象</h1>", then each
// item n as "n-", its text and "/n</p>". Fails, naming the line, when some
// text would stop an item from being cut out whole by a first-occurrence search
// (an earlier "12-" inside a text, say).
std::variant<std::string, DataError> build_impressions_page(const ImpressionList& list,
                                                            const std::string& path);

}  // namespace qyx::site

#pragma once
// The impressions page: built from the UTF-8 data file at start and on every
// reload, held as GBK bytes and served as they are.

#include <string>
#include <vector>

#include "site/common/result.h"

namespace qyx::site {

struct Impression {
    int line = 0;      // line of the data file, for messages
    std::string gbk;   // the text as it goes on the page
};

struct ImpressionList {
    std::vector<Impression> items;  // every impression of the file, served or not
};

// What is wrong with a data file, as an Invalid error whose text is
// "file:line: reason" (no line when none applies).
Error data_error(const std::string& file, int line, const std::string& reason);

// One impression per line; blank lines and lines starting with '#' are skipped,
// a UTF-8 byte-order mark and CR line ends are allowed. The file must exist,
// be valid UTF-8, hold at least one impression and say nothing GBK cannot.
// An error naming file and line otherwise.
Result<ImpressionList> read_impressions(const std::string& path);
Result<ImpressionList> parse_impressions(const std::string& path, const std::string& content);

// How many of the list the page carries: the program shows no more than
// contract::kMaxItems, so the rest of the file stays unserved.
std::size_t served_count(const ImpressionList& list);

// The count the page gives for `served` items. The program reads the count
// as ten times the number of pages of seven (it divides by ten), so every
// served item is reachable and stepping past the last page clamps back:
// 70 items are 10 pages, a count of 100.
inline constexpr std::size_t kItemsPerPage = 7;
inline constexpr std::size_t kCountPerPage = 10;
std::size_t page_count_for(std::size_t served);

// The whole page in GBK: page_count_for(served) between "<h1>共" and
// "条印象</h1>", then each item n as "n-", its text and "/n</p>". The page is
// read back with the program's own extraction; an error naming the line when
// the count or some item would not come out whole (an earlier "12-" inside a
// text, say).
Result<std::string> build_impressions_page(const ImpressionList& list, const std::string& path);

// read_impressions and build_impressions_page in one.
Result<std::string> load_impressions_page(const std::string& path);

}  // namespace qyx::site

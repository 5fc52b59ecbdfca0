#include "core/page.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "gbk.h"

namespace qyx {
namespace {

using test::gbk;
using test::gbk_bytes;

// A page in the site's shape: count header, then "N-" text "/N</p>" per item.
std::string page_with(int count, int items) {
    std::string s = "<html><body><h1>共" + std::to_string(count) + "条印象</h1>\n";
    for (int n = 1; n <= items; ++n) s += "<p>" + std::to_string(n) + "-印象" + std::to_string(n) + "/" + std::to_string(n) + "</p>\n";
    return gbk_bytes(s + "</body></html>");
}

TEST(TextBetween, FollowsItsFiveSteps) {
    struct Case {
        const char* what;
        std::string text, start, end, want;
    };
    const Case cases[] = {
        {"plain", "xx[abc]yy", "[", "]", "abc"},
        {"first start, first end after it", "]a[b]c[d]", "[", "]", "b"},
        {"end marker missing gives empty", "[abc", "[", "]", ""},
        {"both missing gives empty", "abc", "[", "]", ""},
        // A missing two-byte start marker starts the rest at position 1.
        {"start missing, 2-byte marker", "ab]c", "1-", "]", "ab"},
        // A missing three-byte marker starts it at position 2.
        {"start missing, 3-byte marker", "ab]c", "10-", "]", "b"},
        {"empty text", "", "[", "]", ""},
        {"end right after start", "[]", "[", "]", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_between(Text::from_bytes(c.text), Text::from_bytes(c.start), Text::from_bytes(c.end)).str(),
                  c.want)
            << c.what;
    }
    // The six-byte count marker, when missing, starts the rest at position 5.
    EXPECT_EQ(text_between("abcdefgh!", gbk("<h1>共"), "!").str(), "efgh");
}

TEST(ImpressionPage, ReadsCountAndItems) {
    ImpressionPage page;
    EXPECT_EQ(load_impressions(page, ByteBlock::from_bytes(page_with(95, 5))), 95);
    EXPECT_EQ(item_text(page, 1), gbk("印象1"));
    EXPECT_EQ(item_text(page, 5), gbk("印象5"));
    EXPECT_TRUE(item_text(page, 6).empty());
    EXPECT_TRUE(item_text(page, 7).empty());
    EXPECT_TRUE(item_text(page, 0).empty());
    EXPECT_TRUE(item_text(page, 71).empty());
}

TEST(ImpressionPage, ReadsTheSeventyItemsAndNoMore) {
    ImpressionPage page;
    EXPECT_EQ(load_impressions(page, ByteBlock::from_bytes(page_with(100, 80))), 100);
    for (int n : {1, 9, 10, 11, 28, 70}) EXPECT_EQ(item_text(page, n), gbk("印象" + std::to_string(n))) << n;
    EXPECT_TRUE(item_text(page, 71).empty());
}

TEST(ImpressionPage, EmptyOrFailedDownloadReadsAsNothing) {
    ImpressionPage page;
    page.page_text = "old";
    EXPECT_EQ(load_impressions(page, ByteBlock()), 0);
    EXPECT_TRUE(page.page_text.empty());
    for (int n = 1; n <= 70; ++n) EXPECT_TRUE(item_text(page, n).empty()) << n;
}

TEST(ImpressionPage, EdgesOfTheMarkers) {
    ImpressionPage page;
    // Missing end marker: empty, not the rest of the page.
    load_impressions(page, ByteBlock::from_bytes(gbk_bytes("<h1>共3条印象</h1>1-abc 2-def/2</p>")));
    EXPECT_TRUE(item_text(page, 1).empty());
    EXPECT_EQ(item_text(page, 2).str(), "def");
    // A "1-" in the mark-up before item 1 is the one that counts.
    load_impressions(page, ByteBlock::from_bytes(gbk_bytes("<a href=x1-y>z</a>1-real/1</p>")));
    EXPECT_EQ(item_text(page, 1).str(), "y>z</a>1-real");
    // A zero byte ends the page text.
    EXPECT_EQ(load_impressions(page, ByteBlock::from_bytes(std::string("<h1>\xB9\xB2" "7\0", 7) + "x")), 0);
}

TEST(ImpressionPage, CountsOfAnyShape) {
    struct Case {
        std::string count_text;
        std::int32_t want;
    };
    const Case cases[] = {
        {"95", 95}, {"", 0}, {"abc", 0}, {"2147483648", INT_MIN}, {" -3", -3}, {gbk_bytes("１２０"), 120},
    };
    for (const auto& c : cases) {
        const std::string page = gbk_bytes("<h1>共") + c.count_text + gbk_bytes("条印象</h1>");
        EXPECT_EQ(read_total_count(Text::from_bytes(page)), c.want) << c.count_text;
    }
    // Cut in half at the end: no end marker, so nothing is read.
    const std::string cut = gbk_bytes("<h1>共95条印");
    EXPECT_EQ(read_total_count(Text::from_bytes(cut.substr(0, cut.size() - 1))), 0);
}

}  // namespace
}  // namespace qyx

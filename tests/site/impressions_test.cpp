// The impressions page, read back with the program's own extraction, and the
// data file checks that stop the site at start.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/contract.h"
#include "core/page.h"
#include "core/paging.h"
#include "site/content/gbk.h"
#include "site/content/impressions.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using testing::read_file;

// The parts of a data error's "file:line: reason".
struct DataError {
    int line = 0;
    std::string reason;
    std::string text;
};
DataError parts(const Error& e) {
    DataError d{0, e.text, e.text};
    const std::size_t sep = e.text.find(": ");
    if (sep == std::string::npos) return d;
    d.reason = e.text.substr(sep + 2);
    const std::size_t colon = e.text.rfind(':', sep - 1);
    if (colon != std::string::npos && colon + 1 < sep &&
        e.text.find_first_not_of("0123456789", colon + 1) == sep)
        d.line = std::stoi(e.text.substr(colon + 1, sep - colon - 1));
    return d;
}

std::string page_from(const std::string& content) {
    auto list = parse_impressions("x.txt", content);
    return build_impressions_page(list.value(), "x.txt").value();
}

TEST(ImpressionsPage, EveryShippedImpressionComesOutWholeThroughTheProgramsExtraction) {
    auto list = read_impressions(QYX_SITE_DATA_FILE);
    ASSERT_TRUE(list) << list.error().text;
    const auto& items = list->items;
    auto page = build_impressions_page(*list, QYX_SITE_DATA_FILE);
    ASSERT_TRUE(page) << page.error().text;

    // The page carries what the program shows; its count opens ten pages of seven.
    ImpressionPage held;
    ASSERT_EQ(load_impressions(held, ByteBlock::from_bytes(*page)), 100);
    for (std::size_t n = 1; n <= 70 && n <= items.size(); ++n)
        EXPECT_EQ(item_text(held, static_cast<std::int32_t>(n)).str(), items[n - 1].gbk) << "item " << n;

    // What the data file promises the program: enough impressions, and among
    // the ones it shows (the first 70) some ASCII, an "&" and one longer than a slot.
    EXPECT_GE(items.size(), 100u);
    bool ascii = false, ampersand = false, long_one = false;
    for (std::size_t i = 0; i < 70; ++i) {
        const std::string& t = items[i].gbk;
        for (char c : t) ascii |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        ampersand |= t.find('&') != std::string::npos;
        long_one |= t.size() > 60;
    }
    EXPECT_TRUE(ascii);
    EXPECT_TRUE(ampersand);
    EXPECT_TRUE(long_one);
}

TEST(ImpressionsPage, CarriesTheMarkersAsGbkBytes) {
    const std::string page = page_from("好\n是\n");
    // <h1>共10条印象</h1>, then 1-好/1</p> and 2-是/2</p>, byte for byte.
    EXPECT_NE(page.find("<h1>\xB9\xB2" "10\xCC\xF5\xD3\xA1\xCF\xF3</h1>"), std::string::npos);
    EXPECT_NE(page.find("1-\xBA\xC3/1</p>"), std::string::npos);
    EXPECT_NE(page.find("2-\xCA\xC7/2</p>"), std::string::npos);
    // Nothing in the mark-up before the count could be taken for an item marker.
    const std::string head = page.substr(0, page.find("<h1>"));
    for (int n = 0; n <= 9; ++n) EXPECT_EQ(head.find(std::to_string(n) + "-"), std::string::npos);
}

TEST(ImpressionsData, AcceptsBomCrlfCommentsAndBlankLines) {
    auto list = parse_impressions("x.txt", "\xEF\xBB\xBF# heading\r\n\r\n  \r\n好\r\nA & B\r\n");
    ASSERT_TRUE(list);
    const auto& items = list->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].gbk, "\xBA\xC3");
    EXPECT_EQ(items[0].line, 4);
    EXPECT_EQ(items[1].gbk, "A & B");
}

// Records what the paging shows, as the main window would.
struct ShownSlots : SlotOutputs {
    std::set<std::string> seen;
    void set_slot_text(std::int32_t, const Text& text) override { seen.insert(text.str()); }
    void set_hint_text(const Text&) override {}
};

TEST(ImpressionsPage, TheCountMakesEveryServedItemReachableAndTheLastPageClamps) {
    const struct {
        std::size_t items;
        int count;
    } cases[] = {{1, 10}, {7, 10}, {8, 20}, {14, 20}, {15, 30}, {69, 100}, {70, 100}, {126, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        std::string content;
        for (std::size_t i = 1; i <= c.items; ++i) content += "item " + std::to_string(i) + "\n";
        const std::string page = page_from(content);
        ImpressionPage held;
        const std::int32_t count = load_impressions(held, ByteBlock::from_bytes(page));
        EXPECT_EQ(count, c.count);
        // Step forward past the end as a user would: every served item shows, and the page stays the last.
        Paging paging;
        ShownSlots shown;
        start_paging(paging, held, shown, count);
        for (int step = 0; step < 12; ++step) show_next(paging, held, shown);
        EXPECT_EQ(paging.current_page, static_cast<std::int32_t>((std::min<std::size_t>(c.items, 70) + 6) / 7));
        for (std::size_t i = 1; i <= std::min<std::size_t>(c.items, 70); ++i)
            EXPECT_TRUE(shown.seen.count("item " + std::to_string(i))) << "item " << i << " never shown";
    }
}

TEST(ImpressionsData, StopsAtStartNamingTheFileAndLine) {
    const struct {
        std::string content;
        int line;
        const char* words;
    } cases[] = {
        {"", 0, "no impressions"},
        {"# only a comment\n\n", 0, "no impressions"},
        {"好\n坏\xE5\n", 2, "not valid UTF-8"},
        {"好\n\xC0\xAF\n", 2, "not valid UTF-8"},          // overlong '/'
        {"\xED\xA0\x80\n", 1, "not valid UTF-8"},           // a surrogate
        {"好\n\xBA\xC3\n", 2, "not valid UTF-8"},           // GBK where UTF-8 belongs
        {"好\n好\n\xF0\x9F\x98\x80 smile\n", 3, "GBK"},     // an emoji has no GBK form
        {std::string("a\0b\n", 4), 1, "zero byte"},
        {"好\n<b>bold</b>\n", 2, "'<' or '>'"},           // the page is HTML
        {"a\nb\nx > y\n", 3, "'<' or '>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto r = parse_impressions("data/x.txt", c.content);
        ASSERT_FALSE(r);
        const DataError e = parts(r.error());
        EXPECT_EQ(e.line, c.line);
        EXPECT_NE(e.reason.find(c.words), std::string::npos) << e.reason;
        EXPECT_EQ(e.text.rfind("data/x.txt", 0), 0u);
    }
}

TEST(ImpressionsData, MissingFileIsNamed) {
    auto r = read_impressions("/nonexistent/impressions.txt");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("/nonexistent/impressions.txt"), std::string::npos);
}

TEST(ImpressionsData, RefusesATextThatWouldHideALaterItem) {
    // Line 3 holds "12-", which a first-occurrence search would take for item 12.
    std::string content = "a\nb\n第12-13名\n";
    for (int i = 4; i <= 12; ++i) content += "x\n";
    auto page = build_impressions_page(parse_impressions("x.txt", content).value(), "x.txt");
    ASSERT_FALSE(page);
    const DataError e = parts(page.error());
    EXPECT_EQ(e.line, 3);
    EXPECT_NE(e.reason.find("12-"), std::string::npos);

    // An end marker inside a text would cut it short; its '<' already stops the file.
    auto list2 = parse_impressions("x.txt", "a/1</p>b\n");
    ASSERT_FALSE(list2);
    EXPECT_EQ(parts(list2.error()).line, 1);
}

TEST(Gbk, RoundTripsAndShowsStrayBytes) {
    EXPECT_EQ(utf8_to_gbk("留言成功").value(), "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6");
    EXPECT_FALSE(utf8_to_gbk("\xF0\x9F\x98\x80").has_value());
    EXPECT_EQ(gbk_to_utf8("\xBA\xC3 ok"), "好 ok");
    // A lone lead byte and a byte no GBK character starts with both show as U+FFFD.
    EXPECT_EQ(gbk_to_utf8("a\xBA"), "a\xEF\xBF\xBD");
    EXPECT_EQ(gbk_to_utf8("\xFF" "b"), "\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace qyx::site

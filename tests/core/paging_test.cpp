/*
 * Tests the pager over a loaded impression page. Recorder stands in for the window and logs every
 * slot and hint write in order, so a test can check both the final slot texts and the exact run of
 * hints. Fixture builds a GBK page with a count header and numbered items, loads it and starts
 * paging, which leaves page one in the recorder. The cases pin down the hint written before a
 * clamp, page counts that drop a partial last page, and empty loads that write only hints.
 */
#include "core/paging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gbk.h"

namespace qyx {
namespace {

using test::gbk;
using test::gbk_bytes;

// Records every write in order, as the window would receive them.
class Recorder : public SlotOutputs {
public:
    std::vector<std::string> writes;
    // Indexed by slot number from 1, so index 0 stays unused.
    std::string slots[kSlotCount + 1];
    void set_slot_text(std::int32_t k, const Text& t) override {
        writes.push_back("slot" + std::to_string(k) + "=" + t.str());
        slots[k] = t.str();
    }
    void set_hint_text(const Text& t) override { writes.push_back("hint=" + t.str()); }
    std::vector<std::string> hints() const {
        std::vector<std::string> h;
        // Keeps only the hint writes, with the five-byte "hint=" prefix stripped.
        for (const auto& w : writes)
            if (w.rfind("hint=", 0) == 0) h.push_back(w.substr(5));
        return h;
    }
};

// Expected hint in GBK: total, then page count, then current page.
std::string status(int total, int pages, int current) {
    return gbk_bytes("提示：共 " + std::to_string(total) + " 条 当前页数 " + std::to_string(pages) + " / " +
                     std::to_string(current));
}

struct Fixture {
    ImpressionPage page;
    Paging paging;
    Recorder out;
    explicit Fixture(int count, int items = 70) {
        std::string s = "<h1>共" + std::to_string(count) + "条印象</h1>";
        for (int n = 1; n <= items; ++n) s += std::to_string(n) + "-i" + std::to_string(n) + "/" + std::to_string(n) + "</p>";
        // Item n is written as "n-in/n</p>", so it reads back as "in".
        start_paging(paging, page, out, load_impressions(page, ByteBlock::from_bytes(gbk_bytes(s))));
    }
};

TEST(Paging, StatusLineReadsPagesBeforeCurrent) {
    // Brace order here is total, page count, current page, matching the hint that follows.
    Paging p{100, 10, 1};
    EXPECT_EQ(status_line(p), gbk("提示：共 100 条 当前页数 10 / 1"));
}

TEST(Paging, StartFillsPageOneWithoutTouchingTheHint) {
    Fixture f(100);
    EXPECT_EQ(f.paging.page_count, 10);
    EXPECT_EQ(f.paging.current_page, 1);
    // Seven slot writes and no hint: starting fills slots 1 to 7 only.
    ASSERT_EQ(f.out.writes.size(), 7u);
    EXPECT_EQ(f.out.writes.front(), "slot1=i1");
    EXPECT_EQ(f.out.writes.back(), "slot7=i7");
}

TEST(Paging, NextStepsAndClampsAtTheEnd) {
    Fixture f(100);
    f.out.writes.clear();
    show_next(f.paging, f.page, f.out);
    EXPECT_EQ(f.out.writes.front(), "hint=" + status(100, 10, 2));
    // Page 2 begins at item 8, so page p shows items 7p-6 to 7p; page 10 is items 64 to 70.
    EXPECT_EQ(f.out.slots[1], "i8");
    for (int i = 0; i < 8; ++i) show_next(f.paging, f.page, f.out);
    ASSERT_EQ(f.paging.current_page, 10);
    f.out.writes.clear();
    show_next(f.paging, f.page, f.out);  // 11 for a moment, then back to 10
    EXPECT_EQ(f.out.hints(), (std::vector<std::string>{status(100, 10, 11), status(100, 10, 10)}));
    EXPECT_EQ(f.paging.current_page, 10);
    EXPECT_EQ(f.out.slots[1], "i64");
    EXPECT_EQ(f.out.slots[7], "i70");
}

TEST(Paging, NinetyFiveNeverShowsTheLastPage) {
    Fixture f(95);
    // The page count follows total/10 in these tests: 100 gives 10, 95 gives 9, 120 gives 12, 5
    // gives 0.
    EXPECT_EQ(f.paging.page_count, 9);
    for (int i = 0; i < 12; ++i) show_next(f.paging, f.page, f.out);
    EXPECT_EQ(f.paging.current_page, 9);
    // Page 9 ends at item 7*9 = 63.
    EXPECT_EQ(f.out.slots[7], "i63");
}

TEST(Paging, PreviousOnPageOneWritesZeroThenOne) {
    Fixture f(100);
    f.out.writes.clear();
    show_previous(f.paging, f.page, f.out);
    EXPECT_EQ(f.out.hints(), (std::vector<std::string>{status(100, 10, 0), status(100, 10, 1)}));
    // Two hints, then all seven slots redrawn for page 1.
    EXPECT_EQ(f.out.writes.size(), 2u + 7u);
    EXPECT_EQ(f.paging.current_page, 1);
}

TEST(Paging, FewItemsClampToPageZeroAndBelow) {
    Fixture f(5, 5);
    // 5/10 gives 0 pages, yet starting still filled slots 1 to 5.
    EXPECT_EQ(f.paging.page_count, 0);
    EXPECT_EQ(f.out.slots[5], "i5");
    EXPECT_EQ(f.out.slots[6], "");
    EXPECT_EQ(f.out.writes.size(), 7u);  // slots 6 and 7 are written empty
    f.out.writes.clear();
    show_next(f.paging, f.page, f.out);
    // Next moves from page 1 to 2, and since 2 exceeds the page count of 0 it is clamped down to
    // 0.
    EXPECT_EQ(f.out.hints(), (std::vector<std::string>{status(5, 0, 2), status(5, 0, 0)}));
    EXPECT_EQ(f.out.writes.size(), 2u);  // page 0: the slots keep their texts
    f.out.writes.clear();
    show_previous(f.paging, f.page, f.out);  // -1 is not clamped: only exactly 0 is
    EXPECT_EQ(f.paging.current_page, -1);
    EXPECT_EQ(f.out.hints(), (std::vector<std::string>{status(5, 0, -1)}));
}

TEST(Paging, NothingLoadedNeverWritesSlots) {
    ImpressionPage page;
    Paging paging;
    Recorder out;
    start_paging(paging, page, out, load_impressions(page, ByteBlock()));
    show_next(paging, page, out);
    show_previous(paging, page, out);
    for (const auto& w : out.writes) EXPECT_EQ(w.rfind("hint=", 0), 0u) << w;
    // The first hint is show_next's step from page 1 to 2, written before any clamp.
    EXPECT_EQ(out.hints().front(), status(0, 0, 2));
}

TEST(Paging, PagesBeyondTenKeepTheLastFilledItems) {
    Fixture f(120);
    EXPECT_EQ(f.paging.page_count, 12);
    for (int i = 0; i < 11; ++i) show_next(f.paging, f.page, f.out);
    EXPECT_EQ(f.paging.current_page, 12);
    // Slot 1 still shows i64 from page 10, because only 70 items are read.
    EXPECT_EQ(f.out.slots[1], "i64");
}

}  // namespace
}  // namespace qyx

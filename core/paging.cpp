#include "core/paging.h"

#include "core/gbk_literals.h"

namespace qyx {

namespace {

constexpr std::int32_t kPagesWithItems = 10;
constexpr double kPageDivisor = 10.0;  // not the page size: that is how the count has always been read
constexpr double kForwardTolerance = 1e-7;

}  // namespace

Text status_line(const Paging& p) {
    return text_concat(gbk::kStatusTotal, int_to_text(p.total_count), gbk::kStatusPages, int_to_text(p.page_count),
                       " / ", int_to_text(p.current_page));
}

void start_paging(Paging& p, const ImpressionPage& page, SlotOutputs& out, std::int32_t total_count) {
    p.total_count = total_count;
    p.page_count = static_cast<std::int32_t>(p.total_count / kPageDivisor);
    p.current_page = 1;
    fill_slots(p, page, out);
}

void show_previous(Paging& p, const ImpressionPage& page, SlotOutputs& out) {
    p.current_page -= 1;
    out.set_hint_text(status_line(p));
    if (p.current_page == 0) {
        p.current_page = 1;
        out.set_hint_text(status_line(p));
    }
    fill_slots(p, page, out);
}

void show_next(Paging& p, const ImpressionPage& page, SlotOutputs& out) {
    p.current_page += 1;
    out.set_hint_text(status_line(p));
    const double last = p.total_count / kPageDivisor;
    if (p.current_page - last > kForwardTolerance) {
        p.current_page = static_cast<std::int32_t>(last);
        out.set_hint_text(status_line(p));
    }
    fill_slots(p, page, out);
}

void fill_slots(const Paging& p, const ImpressionPage& page, SlotOutputs& out) {
    if (p.total_count == 0) return;
    if (p.current_page < 1 || p.current_page > kPagesWithItems) return;
    for (std::int32_t k = 1; k <= kSlotCount; ++k) {
        out.set_slot_text(k, item_text(page, kSlotCount * (p.current_page - 1) + k));
    }
}

}  // namespace qyx

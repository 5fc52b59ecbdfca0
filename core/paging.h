#pragma once
// Seven impressions at a time, with the clamping rules of the two step links
// and the status line shown in the hint label.

#include "page.h"

namespace qyx {

inline constexpr std::int32_t kSlotCount = 7;

// The two places the paging writes to; the main window implements them.
class SlotOutputs {
public:
    virtual ~SlotOutputs() = default;
    virtual void set_slot_text(std::int32_t slot, const Text& text) = 0;  // slot 1..7
    virtual void set_hint_text(const Text& text) = 0;
};

struct Paging {
    std::int32_t total_count = 0;
    std::int32_t page_count = 0;
    std::int32_t current_page = 0;
};

Text status_line(const Paging& paging);
void start_paging(Paging& paging, const ImpressionPage& page, SlotOutputs& out, std::int32_t total_count);
void show_previous(Paging& paging, const ImpressionPage& page, SlotOutputs& out);
void show_next(Paging& paging, const ImpressionPage& page, SlotOutputs& out);
void fill_slots(const Paging& paging, const ImpressionPage& page, SlotOutputs& out);

}  // namespace qyx

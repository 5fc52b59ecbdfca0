// Any bytes as a page, and any bytes as the arguments of the text operations:
// results must follow the rules, never crash or read out of range.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/page.h"
#include "core/paging.h"
#include "../core/reference_find.h"

namespace {

using namespace qyx;

// Adds up the length of every text it receives, so the outputs are consumed; the sum is never
// checked.
class NullOutputs : public SlotOutputs {
public:
    void set_slot_text(std::int32_t, const Text& t) override { sink += t.length(); }
    void set_hint_text(const Text& t) override { sink += t.length(); }
    std::int64_t sink = 0;
};

// Reads four bytes in host byte order and consumes them; with fewer than four bytes left, it
// returns 0 and consumes nothing.
std::int32_t take_int(std::string_view& in) {
    std::int32_t v = 0;
    if (in.size() >= 4) {
        std::memcpy(&v, in.data(), 4);
        in.remove_prefix(4);
    }
    return v;
}

// Traps rather than returning, so the fuzzer records the failed rule as a crash.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::int32_t a = take_int(in), b = take_int(in);
    // The split point comes from the first remaining byte and falls in 0..size; for the rest
    // "\x05abc", 5 % 5 gives 0, so t is empty and w is "\x05abc".
    const std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (in.size() + 1);
    const Text t = Text::from_bytes(in.substr(0, cut));
    // w takes at most 8 bytes after the split.
    const Text w = Text::from_bytes(in.substr(cut, 8));

    const Text mid = text_mid(t, a, b);
    check(mid.length() <= t.length());
    const bool fold = (b & 1) != 0;
    // Small starts most of the time, so the searches see whole texts.
    const std::int32_t start = (b & 2) ? a : a % 8;
    check(find_text(t, w, start, fold) == test::reference_find(t.view(), w.view(), start, fold, false));
    check(find_text_reverse(t, w, start, fold) == test::reference_find(t.view(), w.view(), start, fold, true));
    // A search with no start must match the reference started at 1.
    check(find_text(t, w, std::nullopt, fold) == test::reference_find(t.view(), w.view(), 1, fold, false));
    (void)replace_text_at(t, a, b, w);
    (void)compare_text(t, w, (a & 1) != 0);
    check(to_upper(t).length() == t.length());
    check(to_lower(t).length() == t.length());
    check(to_half_width(t).length() <= t.length());
    (void)to_int(t);
    (void)to_number(t);
    (void)char_code(t, a);
    (void)text_left(t, a);
    (void)text_right(t, b);

    ImpressionPage page;
    Paging paging;
    NullOutputs out;
    // The page is loaded from all remaining bytes, including those that became t and w; paging
    // then steps forward three times and back once.
    start_paging(paging, page, out, load_impressions(page, ByteBlock::from_bytes(in)));
    for (int i = 0; i < 3; ++i) show_next(paging, page, out);
    show_previous(paging, page, out);
    check(text_between(t, w, "x").length() <= t.length());
    return 0;
}

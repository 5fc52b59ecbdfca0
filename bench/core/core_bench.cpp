// find_text over 1 MiB of mixed GBK and ASCII, and the start-up work on a
// 1 MiB page: load_impressions plus filling the seven slots.
#include <benchmark/benchmark.h>

#include <string>

#include "core/paging.h"

namespace {

using namespace qyx;

// Half ASCII, half two-byte GBK characters (中 = D6 D0), no marker inside.
std::string mixed_mib() {
    std::string s;
    while (s.size() < (1u << 20)) s += "hello world \xD6\xD0\xD6\xD0\xD6\xD0 abc \xBA\xC3";
    s.resize(1u << 20);
    return s;
}

// Each search runs through the whole MiB and finds nothing; the wanted texts
// differ in how often their first byte occurs (rarely, every 24 bytes, on
// every third two-byte character).
void find_through(benchmark::State& state, const Text& wanted, bool ignore_case) {
    const Text hay = Text::from_bytes(mixed_mib());
    for (auto _ : state) benchmark::DoNotOptimize(find_text(hay, wanted, std::nullopt, ignore_case));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * hay.length());
}

void BM_FindRareFirstByte(benchmark::State& state) { find_through(state, "</body>", false); }
BENCHMARK(BM_FindRareFirstByte);

void BM_FindFrequentFirstByte(benchmark::State& state) { find_through(state, "abd", false); }
BENCHMARK(BM_FindFrequentFirstByte);

void BM_FindFrequentIgnoreCase(benchmark::State& state) { find_through(state, "ABD", true); }
BENCHMARK(BM_FindFrequentIgnoreCase);

void BM_FindTwoByteCharacter(benchmark::State& state) { find_through(state, "\xD6\xD1", false); }
BENCHMARK(BM_FindTwoByteCharacter);

class Sink : public SlotOutputs {
public:
    void set_slot_text(std::int32_t, const Text& t) override { benchmark::DoNotOptimize(t.length()); }
    void set_hint_text(const Text& t) override { benchmark::DoNotOptimize(t.length()); }
};

// A page of 1 MiB: the count, 70 items, then filler, so the last page's
// searches run through most of it.
ByteBlock big_page() {
    std::string s = "<html><h1>\xB9\xB2" "100\xCC\xF5\xD3\xA1\xCF\xF3</h1>";
    for (int n = 1; n <= 70; ++n) s += "<p>" + std::to_string(n) + "-\xBA\xC3\xD3\xD1 item/" + std::to_string(n) + "</p>";
    s += mixed_mib();
    return ByteBlock::from_bytes(s);
}

void BM_LoadAndFillFirstPage(benchmark::State& state) {
    const ByteBlock reply = big_page();
    Sink out;
    for (auto _ : state) {
        ImpressionPage page;
        Paging paging;
        start_paging(paging, page, out, load_impressions(page, reply));
    }
}
BENCHMARK(BM_LoadAndFillFirstPage)->Unit(benchmark::kMicrosecond);

void BM_FillOnePage(benchmark::State& state) {
    ImpressionPage page;
    Paging paging;
    Sink out;
    start_paging(paging, page, out, load_impressions(page, big_page()));
    paging.current_page = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) fill_slots(paging, page, out);
}
BENCHMARK(BM_FillOnePage)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

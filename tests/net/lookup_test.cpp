// A name lookup that hangs: the call ends at the connect limit, not when the
// lookup gives up. Runs with tests/net/hanging_lookup.cpp preloaded.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tests/net/http_fixture.h"

namespace qyx::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpTest, LookupThatHangsEndsAtTheLimit) {
    using Seconds = int (*)();
    auto hang = reinterpret_cast<Seconds>(dlsym(RTLD_DEFAULT, "qyx_hanging_lookup_seconds"));
    ASSERT_NE(hang, nullptr) << "the hanging lookup is not preloaded";
    const auto lookup_gives_up = std::chrono::seconds(hang());

    constexpr auto kLimit = 300ms;
    stall_limit(kLimit);
    int pumps = 0;
    http_settings().event_pump = [&] { ++pumps; };
    Text headers;
    auto start = std::chrono::steady_clock::now();
    ByteBlock got = http_request(Text("http://site.hang.test/list/xiaohua/1.html"), std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, &headers);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.absent());
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
    expect_waited_for(took, kLimit);
    // Well before the lookup would have come back by itself.
    EXPECT_LT(took, lookup_gives_up - 2s);
    EXPECT_EQ(pumps, 1);
}

}  // namespace
}  // namespace qyx::testing

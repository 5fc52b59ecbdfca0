#pragma once
// Gives each test its own HTTP settings (timeout, pump) and puts the
// program-wide ones back afterwards.

#include <gtest/gtest.h>

#include "net/http.h"

namespace qyx::testing {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = http_settings(); }
    void TearDown() override { http_settings() = saved_; }

    // A short stall limit for tests whose server goes quiet on purpose.
    static void stall_limit(std::chrono::milliseconds ms) { http_settings().timeout = ms; }

private:
    HttpSettings saved_;
};

inline std::string bytes(const ByteBlock& b) { return std::string(b.view()); }

// A call that is to end at a limit must not end before it. curl measures its
// limits in whole milliseconds on its own monotonic clock, which runs apart
// from the test's by a fraction of a millisecond; the slack covers that and
// nothing more, far below the limits the tests use. Load only makes the call
// later, so the upper bound is generous.
inline void expect_waited_for(std::chrono::steady_clock::duration took, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    constexpr auto kClockSlack = 5ms;
    EXPECT_GE(took, limit - kClockSlack) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    EXPECT_LT(took, limit + 10s);
}

}  // namespace qyx::testing

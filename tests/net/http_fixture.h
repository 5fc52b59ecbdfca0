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

}  // namespace qyx::testing

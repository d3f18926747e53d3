// The production root set, which this program links, ignores the test variant's time-limit
// variable: the environment cannot shorten the production binary's upstream limit.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>

#include "upstream/variant.hpp"

namespace trevalo::upstream {
namespace {

TEST(ProductionVariant, IgnoresTheTestTimeLimitVariable) {
    ::setenv("TREVALO_TEST_UPSTREAM_TIMEOUT_MS", "1000", 1);
    EXPECT_EQ(default_total_timeout(), std::chrono::seconds(300));
    ::unsetenv("TREVALO_TEST_UPSTREAM_TIMEOUT_MS");
}

}  // namespace
}  // namespace trevalo::upstream

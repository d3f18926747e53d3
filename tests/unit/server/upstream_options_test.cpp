// The upstream settings of the two builds of the server: the production one trusts the public
// roots alone and ignores the test build's time-limit variable; the test one takes it.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>

#include "test_build/test_upstream_options.hpp"
#include "upstream_options.hpp"

namespace trevalo::server {
namespace {

// Sets the test build's variable for one scope.
class TimeLimitVariable {
  public:
    explicit TimeLimitVariable(const char* value) {
        ::setenv(kTestUpstreamTimeoutVariable, value, 1);
    }
    ~TimeLimitVariable() { ::unsetenv(kTestUpstreamTimeoutVariable); }
};

TEST(UpstreamOptions, ProductionIgnoresTheTestTimeLimitVariable) {
    const TimeLimitVariable variable("1000");
    const auto options = production_upstream_options();
    ASSERT_TRUE(options) << options.error();
    EXPECT_FALSE(options->trusted_roots.empty());
    EXPECT_EQ(options->total_timeout, std::chrono::seconds(300));
}

TEST(UpstreamOptions, TestBuildTakesOnlyAPositiveNumberOfMilliseconds) {
    struct Case {
        const char* value;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {"1000", std::chrono::milliseconds(1000)}, {"0", std::chrono::seconds(300)},
        {"-5", std::chrono::seconds(300)},         {"12ms", std::chrono::seconds(300)},
        {"", std::chrono::seconds(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const TimeLimitVariable variable(c.value);
        const auto options = test_upstream_options();
        ASSERT_TRUE(options) << options.error();
        EXPECT_FALSE(options->trusted_roots.empty());
        EXPECT_EQ(options->total_timeout, c.expected);
    }
}

}  // namespace
}  // namespace trevalo::server

#include "middleware/ratelimit.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trevalo::middleware {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when the test moves it.
class ManualClock {
  public:
    RateLimiter::Clock clock() const {
        return [now = now_] { return std::chrono::nanoseconds(now->load()); };
    }
    void advance(std::chrono::nanoseconds by) { now_->fetch_add(by.count()); }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> now_ =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
};

IpAddress ip(std::string_view text) {
    auto address = IpAddress::parse(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(IpAddress::v4({0, 0, 0, 0}));
}

// How many of `count` requests sent at once are admitted.
int admitted(RateLimiter& limiter, const IpAddress& address, int count) {
    int passed = 0;
    for (int i = 0; i < count; ++i) passed += limiter.admit(address) ? 1 : 0;
    return passed;
}

TEST(Quota, RateSetsTheIntervalAndBurstTheToleranceWithTheOldRuleAsFallback) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rps;
        std::uint32_t burst;
        std::uint64_t interval_ns;
        std::uint64_t tolerance_ns;
    } cases[] = {
        {20.0, 10, 50'000'000, 500'000'000},
        {0.5, 3, 2'000'000'000, 6'000'000'000},
        {3.0, 1, 333'333'333, 333'333'333},
        {20.0, 0, 50'000'000, 50'000'000},  // burst 0 still lets one request through
        {1e12, 4, 1, 4},                    // faster than a nanosecond: one cell per ns
        // No usable rate: n cells per second with a burst of n.
        {0.0, 10, 100'000'000, 1'000'000'000},
        {-5.0, 1, 1'000'000'000, 1'000'000'000},
        {nan, 0, 1'000'000'000, 1'000'000'000},
        {inf, 3, 333'333'333, 999'999'999},
    };
    for (const auto& c : cases) {
        const Quota quota = Quota::from_config(c.rps, c.burst);
        EXPECT_EQ(quota.emission_interval_ns, c.interval_ns) << c.rps << "/" << c.burst;
        EXPECT_EQ(quota.tolerance_ns, c.tolerance_ns) << c.rps << "/" << c.burst;
    }
    // A rate so slow that the interval times the burst would overflow stays bounded, and one
    // request still passes.
    const Quota slow = Quota::from_config(1e-30, 4'000'000'000u);
    EXPECT_GE(slow.tolerance_ns, slow.emission_interval_ns);
    EXPECT_LE(slow.tolerance_ns, std::uint64_t{1} << 62);
    GcraLimiter limiter(slow);
    EXPECT_TRUE(limiter.try_acquire(0));
}

// One step of a scenario: move the clock, send some requests at once, count the admitted.
struct Step {
    std::chrono::nanoseconds advance;
    int sent;
    int admitted;
};

TEST(RateLimiter, GcraAdmitsTheBurstThenOneCellPerInterval) {
    const struct {
        std::string name;
        double rps;
        std::uint32_t burst;
        std::vector<Step> steps;
    } cases[] = {
        {"burst 10",
         10.0,
         10,
         {{0ns, 11, 10}, {99ms, 1, 0}, {1ms, 2, 1}, {100ms, 1, 1}, {250ms, 3, 2}}},
        {"refusals do not push the next cell back",
         10.0,
         10,
         {{0ns, 10, 10}, {0ns, 50, 0}, {50ms, 50, 0}, {50ms, 1, 1}}},
        {"burst 0 without a rate is one per second",
         0.0,
         0,
         {{0ns, 3, 1}, {999ms, 1, 0}, {1ms, 2, 1}}},
        {"burst 1 is one per second", 1.0, 1, {{0ns, 2, 1}, {1s, 2, 1}}},
        // A quiet limiter gives exactly the burst again, never one more.
        {"quiet burst 1", 1.0, 1, {{0ns, 1, 1}, {10s, 5, 1}, {1h, 5, 1}}},
        {"quiet burst 10", 10.0, 10, {{0ns, 10, 10}, {5s, 20, 10}, {1s, 20, 10}}},
        {"partial refill", 4.0, 4, {{0ns, 4, 4}, {500ms, 4, 2}, {2s, 5, 4}}},
        // The sustained rate and the burst are independent.
        {"20 per second, burst 10",
         20.0,
         10,
         {{0ns, 11, 10}, {49ms, 1, 0}, {1ms, 2, 1}, {100ms, 3, 2}, {1s, 30, 10}}},
        {"one every 2 s, burst 3", 0.5, 3, {{0ns, 4, 3}, {1s, 1, 0}, {1s, 1, 1}, {2s, 2, 1}}},
        {"burst 0 with a rate is one at a time", 5.0, 0, {{0ns, 2, 1}, {199ms, 1, 0}, {1ms, 1, 1}}},
        {"no usable rate falls back to burst per second",
         -1.0,
         5,
         {{0ns, 6, 5}, {199ms, 1, 0}, {1ms, 1, 1}}},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        RateLimiter limiter(c.rps, c.burst, {.clock = clock.clock()});
        const IpAddress address = ip("203.0.113.7");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            clock.advance(c.steps[i].advance);
            EXPECT_EQ(admitted(limiter, address, c.steps[i].sent), c.steps[i].admitted)
                << c.name << ", step " << i;
        }
    }
}

TEST(RateLimiter, KeepsTheConfiguredValues) {
    RateLimiter limiter(2.5, 7);
    EXPECT_EQ(limiter.rps(), 2.5);
    EXPECT_EQ(limiter.burst(), 7u);
}

TEST(RateLimiter, BudgetsArePerAddressPerLimiterAndSharedByCopies) {
    ManualClock clock;
    RateLimiter rest(20.0, 2, {.clock = clock.clock()});
    RateLimiter admin(20.0, 2, {.clock = clock.clock()});
    RateLimiter rest_copy = rest;

    EXPECT_EQ(admitted(rest, ip("10.0.0.1"), 3), 2);
    EXPECT_EQ(admitted(rest_copy, ip("10.0.0.1"), 1), 0) << "a copy shares the budget";
    EXPECT_EQ(admitted(admin, ip("10.0.0.1"), 3), 2) << "another router has its own";
    EXPECT_EQ(admitted(rest, ip("10.0.0.2"), 3), 2) << "another address has its own";

    // One address in two spellings is one client; the mapped IPv6 form is another.
    EXPECT_EQ(admitted(rest, ip("::1"), 2), 2);
    EXPECT_EQ(admitted(rest, ip("0:0:0:0:0:0:0:1"), 1), 0);
    EXPECT_EQ(admitted(rest, ip("192.0.2.1"), 2), 2);
    EXPECT_EQ(admitted(rest, ip("::ffff:192.0.2.1"), 2), 2);
}

TEST(RateLimiter, RequestsWithoutAnAddressAreNeverLimitedNorTracked) {
    ManualClock clock;
    RateLimiter limiter(20.0, 1, {.clock = clock.clock()});
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(limiter.admit(std::nullopt, std::nullopt));
        EXPECT_TRUE(limiter.admit("example.com", "10.0.0.1, 10.0.0.2"));
    }
    EXPECT_EQ(limiter.tracked_addresses(), 0u);

    EXPECT_TRUE(limiter.admit(" 203.0.113.7, 10.0.0.1", std::nullopt));
    EXPECT_FALSE(limiter.admit("203.0.113.7", std::nullopt));
    EXPECT_FALSE(limiter.admit("bogus", "203.0.113.7"));
    EXPECT_EQ(limiter.tracked_addresses(), 1u);
}

TEST(RateLimiter, RotatingAddressesKeepMemoryBoundedWithoutForgettingBusyClients) {
    ManualClock clock;
    // Burst 2: one cell every 500 ms.
    RateLimiter limiter(2.0, 2, {.clock = clock.clock(), .shards = 1, .shard_soft_limit = 64});

    // A client that keeps spending its budget must keep its limiter while other addresses
    // churn through the map: a forgotten limiter would hand it a fresh burst.
    const IpAddress busy = ip("198.51.100.1");
    int busy_admitted = admitted(limiter, busy, 3);
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        const IpAddress spoofed =
            IpAddress::v4({10, static_cast<std::uint8_t>(i >> 16),
                           static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        EXPECT_TRUE(limiter.admit(spoofed));
        clock.advance(1ms);
        if (i % 100 == 99) busy_admitted += admitted(limiter, busy, 3);
    }
    // The burst at the start, then one cell per 500 ms over 10 s.
    EXPECT_EQ(busy_admitted, 2 + 20);
    // Only the last 500 ms of spoofed addresses are still refilling; the sweep schedule keeps
    // at most about twice that, where nothing would keep all 10,000.
    EXPECT_LE(limiter.tracked_addresses(), 2u * 500u + 64u + 1u);
}

TEST(RateLimiter, ParallelRequestsOfOneAddressAreEachCountedOnce) {
    ManualClock clock;
    constexpr std::uint32_t kBurst = 50;
    RateLimiter limiter(20.0, kBurst, {.clock = clock.clock(), .shards = 4, .shard_soft_limit = 8});
    std::atomic<int> shared_passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (limiter.admit(ip("203.0.113.7"))) shared_passed.fetch_add(1);
                // Distinct addresses keep creating and sweeping entries meanwhile.
                limiter.admit(IpAddress::v4(
                    {10, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i), 1}));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared_passed.load(), static_cast<int>(kBurst));
}

}  // namespace
}  // namespace trevalo::middleware

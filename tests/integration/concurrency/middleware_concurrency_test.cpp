// The per-client rate limiter and the metrics under many threads at once: exact counts however the
// threads interleave, including while shards are swept and documents are read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/concurrency/parallel.hpp"
#include "middleware/metrics.hpp"
#include "middleware/ratelimit.hpp"

namespace trevalo::middleware {
namespace {

using trevalo::testing::run_parallel;

constexpr std::size_t kThreads = 8;

IpAddress address(std::size_t n) {
    return IpAddress::v4({10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

TEST(RateLimiterConcurrency, SweepsRacingAdmitsNeverGiveAnAddressMoreThanItsBurst) {
    // A clock the test moves by whole refill periods between phases; within a phase every
    // thread hits every address, and the small shards are swept again and again.
    std::atomic<std::int64_t> now_ns{1};
    constexpr std::uint32_t kBurst = 3;
    RateLimiter limiter(1.0, kBurst,
                        {.clock = [&] { return std::chrono::nanoseconds(now_ns.load()); },
                         .shards = 2,
                         .shard_soft_limit = 4});
    constexpr std::size_t kAddresses = 64;
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE(phase);
        std::vector<std::atomic<int>> admitted(kAddresses);
        run_parallel(kThreads, [&](std::size_t t) {
            for (int round = 0; round < 4; ++round) {
                for (std::size_t a = 0; a < kAddresses; ++a) {
                    // Each thread walks the addresses from a different start.
                    const std::size_t n = (a + t * 7) % kAddresses;
                    if (limiter.admit(address(n))) admitted[n].fetch_add(1);
                }
            }
        });
        for (std::size_t a = 0; a < kAddresses; ++a) {
            EXPECT_EQ(admitted[a].load(), static_cast<int>(kBurst)) << "address " << a;
        }
        // Every limiter is whole again: dropping one or keeping it decides the same.
        now_ns.fetch_add(std::int64_t{10} * 1'000'000'000);
    }
    EXPECT_LE(limiter.tracked_addresses(), kAddresses);
}

TEST(MetricsConcurrency, PerAddressCountsAreExactWhileDocumentsAreRead) {
    Metrics metrics(4);
    constexpr std::size_t kAddresses = 5;
    constexpr int kRequests = 300;
    std::atomic<bool> writers_done{false};
    std::atomic<std::size_t> finished{0};
    run_parallel(kThreads + 1, [&](std::size_t t) {
        if (t == kThreads) {
            // A reader of the detailed document while the writers run: every snapshot holds
            // only addresses that exist and lists no longer than their bound.
            while (!writers_done.load()) {
                const auto detailed = metrics.to_detailed_json();
                EXPECT_LE(detailed["ip_stats"].size(), kAddresses);
                for (const auto& stats : detailed["ip_stats"]) {
                    EXPECT_LE(stats["recent_requests"].size(), IpMetrics::kRecentLimit);
                    EXPECT_LE(stats["request_count"].get<std::uint64_t>(),
                              std::uint64_t{kThreads} * kRequests);
                }
            }
            return;
        }
        for (int i = 0; i < kRequests; ++i) {
            metrics.record_request();
            const auto stats = metrics.ip(address((t + static_cast<std::size_t>(i)) % kAddresses));
            const auto at = static_cast<std::uint64_t>(i + 1);
            stats->request_started(at);
            const bool error = i % 3 == 0;
            if (error) metrics.record_error();
            stats->request_finished(RequestRecord{.started_at = at,
                                                  .finished_at = at + 1,
                                                  .model = "m" + std::to_string(t),
                                                  .error = error});
        }
        if (finished.fetch_add(1) + 1 == kThreads) writers_done.store(true);
    });

    const std::uint64_t total = kThreads * kRequests;
    EXPECT_EQ(metrics.requests_total(), total);
    EXPECT_EQ(metrics.errors_total(), kThreads * ((kRequests + 2) / 3));
    const auto detailed = metrics.to_detailed_json();
    EXPECT_EQ(detailed["unique_ips"], kAddresses);
    std::uint64_t requests = 0;
    std::uint64_t errors = 0;
    for (const auto& stats : detailed["ip_stats"]) {
        requests += stats["request_count"].get<std::uint64_t>();
        errors += stats["error_count"].get<std::uint64_t>();
        EXPECT_EQ(stats["active_requests"], 0u);
        EXPECT_EQ(stats["recent_requests"].size(), IpMetrics::kRecentLimit);
    }
    EXPECT_EQ(requests, total);
    EXPECT_EQ(errors, metrics.errors_total());
}

}  // namespace
}  // namespace trevalo::middleware

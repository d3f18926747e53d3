/*
 * Checks the request and error counters, the per-address records and the JSON built from them. The
 * global totals come from record_request and record_error, while each address has its own record
 * that is fed by start and finish calls. The tests compare whole JSON strings, so key order and
 * null handling are part of what is fixed here.
 */
#include "middleware/metrics.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trevalo::middleware {
namespace {

TEST(Metrics, FreshDocumentsHaveZeroCountersInKeyOrder) {
    const Metrics metrics;
    EXPECT_EQ(metrics.to_json().dump(), R"({"errors_total":0,"requests_total":0,"unique_ips":0})");
    EXPECT_EQ(metrics.to_detailed_json().dump(),
              R"({"errors_total":0,"ip_stats":[],"requests_total":0,"unique_ips":0})");
}

TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
    Metrics metrics;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                metrics.record_request();
                // Threads 0, 2, 4 and 6 record errors, so 4 x 1000 errors stand against 8 x 1000
                // requests.
                if (t % 2 == 0) metrics.record_error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(metrics.requests_total(), 8000u);
    EXPECT_EQ(metrics.errors_total(), 4000u);
    EXPECT_EQ(metrics.to_json().dump(),
              R"({"errors_total":4000,"requests_total":8000,"unique_ips":0})");
}

TEST(Metrics, DetailedDocumentShowsEachAddressWithSortedKeysAndNulls) {
    Metrics metrics(1);
    metrics.record_request();
    const auto entry = metrics.ip(*IpAddress::parse("2001:0db8:0:0::1"));
    EXPECT_EQ(metrics.ip(*IpAddress::parse("2001:db8::1")), entry) << "one record per address";

    // Three starts and two finishes leave one active request and two recent records. The last
    // request time is 300 because a start already moves it. The failed request raises this
    // record's error_count but not errors_total, which changes through record_error.
    entry->request_started(100);
    entry->request_finished({100, 150, "gpt-4o", false});
    entry->request_started(200);
    entry->request_finished({200, std::nullopt, std::nullopt, true});
    entry->request_started(300);  // still running

    EXPECT_EQ(metrics.to_json().dump(), R"({"errors_total":0,"requests_total":1,"unique_ips":1})");
    EXPECT_EQ(metrics.to_detailed_json().dump(),
              R"({"errors_total":0,"ip_stats":[{"active_requests":1,"error_count":1,)"
              R"("first_request_at":100,"ip":"2001:db8::1","last_request_at":300,)"
              R"("recent_requests":[{"error":false,"finished_at":150,"model":"gpt-4o",)"
              R"("started_at":100},{"error":true,"finished_at":null,"model":null,)"
              R"("started_at":200}],"request_count":3}],"requests_total":1,"unique_ips":1})");
}

TEST(Metrics, RecentRequestsKeepOnlyTheNewest) {
    IpMetrics entry;
    // Start times run from 0 to total - 1. With five more requests than the limit, those started
    // at 0 to 4 drop out, so the oldest one kept is 5.
    const std::size_t total = IpMetrics::kRecentLimit + 5;
    for (std::uint64_t i = 0; i < total; ++i) {
        entry.request_started(i);
        entry.request_finished(RequestRecord{i, std::nullopt, std::nullopt, false});
    }
    const IpRequestInfo info = entry.to_info();
    EXPECT_EQ(info.request_count, total);
    EXPECT_EQ(info.active_requests, 0u);
    ASSERT_EQ(info.recent_requests.size(), IpMetrics::kRecentLimit);
    EXPECT_EQ(info.recent_requests.front().started_at, 5u);
    EXPECT_EQ(info.recent_requests.back().started_at, total - 1);

    // The active count is already 0 and has to stay there; an unsigned count that went below zero
    // would wrap to a huge number.
    entry.request_finished(RequestRecord{});  // a finish without a start
    EXPECT_EQ(entry.to_info().active_requests, 0u);
}

}  // namespace
}  // namespace trevalo::middleware

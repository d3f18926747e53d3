#include "heap_trimmer.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace trevalo::server {
namespace {

using std::chrono::milliseconds;

// Releases once per quiet spell that follows work, never while the process is busy, and keeps
// freed memory again as soon as work comes back after a release.
TEST(IdleTrimPolicy, ReleasesOnceWhenTheProcessFallsIdleAfterWork) {
    using enum HeapStep;
    struct Case {
        std::string name;
        std::vector<milliseconds> intervals;
        std::vector<HeapStep> steps;
    };
    const std::vector<Case> cases = {
        {"idle from the start", {milliseconds(0), milliseconds(2)}, {None, None}},
        {"busy, then idle twice",
         {milliseconds(300), milliseconds(1), milliseconds(1)},
         {None, Release, None}},
        {"busy for a while",
         {milliseconds(900), milliseconds(900), milliseconds(0)},
         {None, None, Release}},
        {"the limit itself is busy", {milliseconds(10), milliseconds(9)}, {None, Release}},
        {"two bursts",
         {milliseconds(50), milliseconds(0), milliseconds(50), milliseconds(50), milliseconds(0)},
         {None, Release, Keep, None, Release}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleTrimPolicy policy(milliseconds(10));
        std::vector<HeapStep> steps;
        for (const auto used : c.intervals) steps.push_back(policy.after_interval(used));
        EXPECT_EQ(steps, c.steps);
    }
}

std::chrono::nanoseconds process_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(HeapTrimmer, HandsEveryWorkerTheReleaseWhenTheProcessFallsIdleAfterWork) {
    std::mutex mutex;
    std::condition_variable released;
    int releases = 0;
    const HeapTrimmer trimmer(
        [&](const std::function<void()>& task) {
            task();  // as a worker would
            const std::lock_guard lock(mutex);
            ++releases;
            released.notify_all();
        },
        {.interval = milliseconds(20),
         .idle_cpu = milliseconds(5),
         .trim_threshold_under_load = 64 * 1024 * 1024});
    // Work: 60 ms of CPU time makes at least one interval a busy one, however slow the machine.
    const auto start = process_cpu_time();
    volatile unsigned spins = 0;
    while (process_cpu_time() - start < milliseconds(60)) spins = spins + 1;
    std::unique_lock lock(mutex);
    EXPECT_TRUE(released.wait_for(lock, std::chrono::seconds(30), [&] { return releases > 0; }));
}

// Shutting down does not wait out the interval: a stuck trimmer would hang the process's exit.
TEST(HeapTrimmer, StopsAtOnceWhenDestroyed) {
    const HeapTrimmer trimmer([](const std::function<void()>&) {},
                              {.interval = std::chrono::hours(1),
                               .idle_cpu = milliseconds(10),
                               .trim_threshold_under_load = 64 * 1024 * 1024});
}

}  // namespace
}  // namespace trevalo::server

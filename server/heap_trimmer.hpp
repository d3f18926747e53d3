#pragma once

// Hands the heap's free memory back to the system once the process falls idle.
//
// With mimalloc (every build but the sanitizer ones), each thread has a heap of its own that keeps
// freed pages for reuse, and only that thread can collect them: the trimmer has every worker
// collect its heap, and collects its own.
//
// With glibc, what is freed stays inside its arenas, one per worker thread, and main() raises the
// trim threshold so that large bodies stay there and are reused under load. After a burst of large
// requests the process would then hold the burst's peak until it ends. malloc_trim gives back the
// free blocks inside every arena but not the free top of an arena other than the main one: only a
// free of 64 KiB or more on that arena checks its top against the threshold. So once an idle
// interval follows a busy one, the trimmer lowers the threshold, has every worker make such a
// free, and trims; the next busy interval raises the threshold again.
//
// Idle and busy are read from the process's CPU time, so none of this competes with requests for
// the heaps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace trevalo::server {

enum class HeapStep {
    None,
    Release,  // idle after work: give the free memory back
    Keep,     // busy again after a release: keep freed memory for reuse
};

// The step to take after each interval, from the CPU time the interval used.
class IdleTrimPolicy {
  public:
    // An interval that used less CPU time than `idle_cpu` is idle.
    explicit IdleTrimPolicy(std::chrono::nanoseconds idle_cpu) noexcept : idle_cpu_(idle_cpu) {}

    HeapStep after_interval(std::chrono::nanoseconds cpu_used) noexcept {
        if (cpu_used >= idle_cpu_) {
            busy_since_release_ = true;
            return std::exchange(released_, false) ? HeapStep::Keep : HeapStep::None;
        }
        if (!std::exchange(busy_since_release_, false)) return HeapStep::None;
        released_ = true;
        return HeapStep::Release;
    }

  private:
    std::chrono::nanoseconds idle_cpu_;
    bool busy_since_release_ = false;
    bool released_ = false;
};

class HeapTrimmer {
  public:
    // Runs a task once on every worker thread, without waiting for it.
    using OnEveryWorker = std::function<void(const std::function<void()>& task)>;

    struct Options {
        std::chrono::milliseconds interval{1000};
        // 1 % of one core.
        std::chrono::milliseconds idle_cpu{10};
        // glibc's trim threshold that main() set for the time under load; without one, the
        // threshold is left as it is.
        std::optional<std::size_t> trim_threshold_under_load;
    };

    // Starts the thread; destroying the trimmer stops and joins it. `on_every_worker` must stay
    // callable until then.
    HeapTrimmer(OnEveryWorker on_every_worker, Options options);
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;
    ~HeapTrimmer();

  private:
    void run(const std::stop_token& stop);
    void release();
    void keep();

    OnEveryWorker on_every_worker_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace trevalo::server

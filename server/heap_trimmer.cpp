#include "heap_trimmer.hpp"

#include <malloc.h>
#include <time.h>
#if TREVALO_MIMALLOC
#include <mimalloc.h>
#endif

#include <cstdlib>
#include <utility>

#include "check/expects.hpp"

namespace trevalo::server {

namespace {

std::chrono::nanoseconds process_cpu_time() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

#if TREVALO_MIMALLOC
// On any thread: hands that thread's free pages back to the system.
void collect_thread_heap() {
    mi_collect(true);
}
#else
// While the trimmer releases, an arena's free top beyond this goes back at once.
constexpr int kIdleTrimThreshold = 128 * 1024;
// A free at least this large checks the freeing thread's arena top (glibc's
// FASTBIN_CONSOLIDATION_THRESHOLD).
constexpr std::size_t kArenaCheckingFree = 64 * 1024;

// On a worker thread: shrinks the top of that thread's arena to the current trim threshold.
void release_arena_top() {
    void* block = std::malloc(kArenaCheckingFree);
    if (block == nullptr) return;
    // A write the compiler must keep, so that it cannot drop the pair of calls.
    *static_cast<volatile char*>(block) = 0;
    std::free(block);
}
#endif

}  // namespace

HeapTrimmer::HeapTrimmer(OnEveryWorker on_every_worker, Options options)
    : on_every_worker_(std::move(on_every_worker)),
      options_(options),
      thread_([this](const std::stop_token& stop) { run(stop); }) {
#if TREVALO_MIMALLOC
    TREVALO_EXPECTS(static_cast<bool>(on_every_worker_),
                    "a HeapTrimmer without a way to reach the workers");
#else
    // Called only to release memory, which the trimmer does only with a threshold to lower.
    TREVALO_EXPECTS(on_every_worker_ || !options_.trim_threshold_under_load,
                    "a HeapTrimmer without a way to reach the workers");
#endif
}

// The thread's destructor requests the stop, which wakes the wait below, and joins it.
HeapTrimmer::~HeapTrimmer() = default;

void HeapTrimmer::run(const std::stop_token& stop) {
    IdleTrimPolicy policy(options_.idle_cpu);
    std::chrono::nanoseconds last = process_cpu_time();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Nothing notifies: the wait ends when the interval is over or a stop is requested.
        wake_.wait_for(lock, stop, options_.interval, [] { return false; });
        if (stop.stop_requested()) return;
        const std::chrono::nanoseconds now = process_cpu_time();
        switch (policy.after_interval(now - std::exchange(last, now))) {
            case HeapStep::Release:
                release();
                // Its own time does not make the next interval a busy one.
                last = process_cpu_time();
                break;
            case HeapStep::Keep:
                keep();
                break;
            case HeapStep::None:
                break;
        }
    }
}

void HeapTrimmer::release() {
#if TREVALO_MIMALLOC
    on_every_worker_(collect_thread_heap);
    collect_thread_heap();
#else
    if (options_.trim_threshold_under_load) {
        ::mallopt(M_TRIM_THRESHOLD, kIdleTrimThreshold);
        on_every_worker_(release_arena_top);
    }
    ::malloc_trim(0);
#endif
}

void HeapTrimmer::keep() {
    // mimalloc needs nothing: its heaps keep freed pages until collected.
    if (options_.trim_threshold_under_load) {
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(*options_.trim_threshold_under_load));
    }
}

}  // namespace trevalo::server

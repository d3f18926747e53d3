#pragma once

// Runs the same body on several threads that start together, so that their work overlaps as
// much as it can; exceptions are carried back to the calling thread.

#include <cstddef>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace trevalo::testing {

inline void run_parallel(std::size_t threads, const std::function<void(std::size_t)>& body) {
    std::latch start(static_cast<std::ptrdiff_t>(threads));
    std::mutex mutex;
    std::exception_ptr failure;
    std::vector<std::thread> running;
    running.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                body(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    for (auto& thread : running) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace trevalo::testing

#include "runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "diag/line.hpp"
#include "diag/unexpected.hpp"
#include "log_target.hpp"

namespace trevalo::server {

namespace {

constexpr std::size_t kMaxWorkerThreads = 1024;

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace

std::size_t worker_thread_count(std::optional<std::string_view> override_value) {
    if (override_value) {
        std::size_t value = 0;
        const char* end = override_value->data() + override_value->size();
        const auto [last, error] = std::from_chars(override_value->data(), end, value);
        if (error == std::errc() && last == end && value >= 1 && value <= kMaxWorkerThreads) {
            return value;
        }
    }
    return available_processors();
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start(std::size_t threads) {
    try {
        std::unique_ptr<Runtime> runtime(new Runtime());
        threads = std::max<std::size_t>(threads, 1);
        for (std::size_t i = 0; i < threads; ++i) {
            // One thread runs each loop: Asio then skips the hand-offs between threads.
            runtime->loops_.push_back(std::make_unique<boost::asio::io_context>(1));
            runtime->work_.emplace_back(runtime->loops_.back()->get_executor());
        }
        for (auto& loop : runtime->loops_) {
            // Counted before it starts: a worker only ever leaves once the guard is gone.
            std::lock_guard lock(runtime->mutex_);
            ++runtime->running_;
            try {
                runtime->threads_.emplace_back(
                    [raw = runtime.get(), loop = loop.get()] { raw->worker(*loop); });
            } catch (...) {
                --runtime->running_;
                throw;
            }
        }
        return runtime;
    } catch (const std::exception& error) {
        // Threads that did start are stopped and joined as `runtime` goes.
        return std::unexpected(std::string(error.what()));
    }
}

boost::asio::any_io_executor Runtime::next_connection_executor() {
    const std::size_t index = next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[index]->get_executor();
}

void Runtime::post_to_every_loop(const std::function<void()>& task) {
    for (const auto& loop : loops_) boost::asio::post(*loop, task);
}

void Runtime::worker(boost::asio::io_context& loop) {
    // The log lines of the loop's handlers go out together once it has run what was ready.
    diag::LineBatch lines(
        [&loop, &lines] { boost::asio::post(loop, [&lines] { lines.flush(); }); });
    for (;;) {
        try {
            loop.run();
            break;
        } catch (...) {
            // A handler that throws ends only itself; the loop goes on.
            diag::report_exception(kRuntimeLogTarget, "worker loop", std::current_exception());
        }
    }
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

void Runtime::shutdown(ShutdownLimits limits) {
    if (threads_.empty()) return;
    connections_->close_all();
    connections_->wait_until_empty(limits.connections);
    // Without the guards the threads return by themselves once nothing is left to do; tasks that
    // are still waiting on something (an upstream stream) are cut off when the time is up.
    work_.clear();
    {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, limits.drain, [this] { return running_ == 0; });
    }
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

Runtime::~Runtime() {
    shutdown();
}

}  // namespace trevalo::server

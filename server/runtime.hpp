#pragma once

// The asynchronous runtime of the process: one event loop (io_context) per worker thread. Each
// connection lives on one loop from accept to close, with the upstream requests it makes, so a
// request's steps never hand over between threads and the loops share no queue or lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/connection_set.hpp"

namespace trevalo::server {

// Worker threads: the override's value when it is a whole number from 1 to 1024 (benchmarks set
// TREVALO_WORKER_THREADS), else one per processor available to the process (at least one).
std::size_t worker_thread_count(std::optional<std::string_view> override_value);

struct ShutdownLimits {
    // How long connection tasks get to unwind once cancelled.
    std::chrono::steady_clock::duration connections = std::chrono::seconds(5);
    // How long other tasks get to finish what the cancellation set off, before the loop stops.
    std::chrono::steady_clock::duration drain = std::chrono::seconds(1);
};

class Runtime {
  public:
    // The loops and their threads, one each; the error text says why they could not be made.
    static std::expected<std::unique_ptr<Runtime>, std::string> start(std::size_t threads);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The first loop's: for the listeners, the signals and other process-wide tasks.
    boost::asio::any_io_executor executor() { return loops_.front()->get_executor(); }
    // A loop for a new connection, taking the loops in turn. Any thread.
    boost::asio::any_io_executor next_connection_executor();
    // Queues a copy of `task` on every loop, to run on its thread; returns at once. Any thread.
    void post_to_every_loop(const std::function<void()>& task);
    // Every connection the accept loops serve joins this set.
    const std::shared_ptr<http::ConnectionSet>& connections() const noexcept {
        return connections_;
    }

    // Cancels every connection task, lets what that sets off run for a moment, then stops the
    // loop and joins the threads. Requests in flight end without a reply. Idempotent.
    void shutdown(ShutdownLimits limits = {});

  private:
    Runtime() = default;
    void worker(boost::asio::io_context& loop);

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> work_;
    std::atomic<std::size_t> next_loop_{0};
    std::shared_ptr<http::ConnectionSet> connections_ = std::make_shared<http::ConnectionSet>();
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace trevalo::server

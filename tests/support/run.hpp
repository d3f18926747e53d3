#pragma once

// Runs one coroutine to its end on the calling thread, for tests that call asynchronous code
// from synchronous test bodies.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace trevalo::testing {

// Runs `task` on `io` until `io` has no work left; returns the task's result or rethrows what it
// threw. `io` may have run before: a client that pools connections on it keeps them between
// runs.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    // Spawned inside a coroutine of its own, so that T needs no default constructor.
    using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Result> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace();
            } else {
                result.emplace(co_await std::move(task));
            }
        },
        [&](std::exception_ptr error) { failure = error; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::logic_error("the io_context stopped before the task ended");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The same on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return run(io, std::move(task));
}

}  // namespace trevalo::testing

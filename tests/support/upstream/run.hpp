#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace trevalo::upstream::testing {

// Runs one coroutine on `ioc`, on the calling thread, until it finishes; returns its result.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> operation) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
        [&](std::exception_ptr error) { failure = error; });
    ioc.restart();
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace trevalo::upstream::testing

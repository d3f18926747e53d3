#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace trevalo::http::testing {

// Runs a task to its end on an io_context of its own.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

inline Response handle(const Router& router, Request& request) {
    return run(router.handle(request));
}

// A handler answering 200 with a fixed text.
inline Handler answer(std::string text) {
    return [text = std::move(text)](Request&) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, text);
    };
}

}  // namespace trevalo::http::testing

/*
 * Helpers that let tests call the router like an ordinary function, running its coroutine to
 * completion, and build simple handlers for its routes.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "support/run.hpp"

namespace trevalo::http::testing {

using trevalo::testing::run;

inline Response handle(const Router& router, Request& request) {
    return run(router.handle(request));
}

// A handler answering 200 with a fixed text.
inline Handler answer(std::string text) {
    // The captured text is const here, so repeated calls find it intact.
    return [text = std::move(text)](Request&) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, text);
    };
}

}  // namespace trevalo::http::testing

#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "http/response.hpp"

namespace trevalo::api {

// Whether the connection gave the request up while the handler waited (the client went away), as
// `co_await boost::asio::this_coro::cancellation_state` tells; that await is the one that does not
// throw once the request is cancelled. The provider call then ends with a cancellation error that
// is no failure of the request: the handler stops without a record, a counter or a log line, and
// its reply is never sent.
inline bool client_left(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// The reply of an abandoned request, which nobody reads.
inline http::Response abandoned() {
    return http::Response::empty(500);
}

}  // namespace trevalo::api

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "http/router.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

using UnixListener = asio::local::stream_protocol::acceptor;
using UnixStream = asio::local::stream_protocol::socket;

// A listening Unix stream socket bound at `path`: non-blocking,
// close-on-exec, with the largest backlog the system allows. What stands at
// `path` beforehand is the caller's business.
std::expected<UnixListener, std::error_code> bind_unix_listener(
    const asio::any_io_executor& executor, const std::string& path);

struct AcceptOptions {
    // Pause after a transient accept failure (out of descriptors or memory,
    // a connection aborted before it was taken) before accepting again.
    std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(100);
};

// Accepts connections on `listener` and serves each in a task of its own
// through `router`, without waiting for it. Accepted sockets are
// non-blocking and close-on-exec. Transient failures are logged and retried
// after a pause; any other failure ends the loop, and that error is the only
// result. The listener closes when the loop ends.
asio::awaitable<std::error_code> accept_loop(UnixListener listener,
                                             std::shared_ptr<const Router> router,
                                             AcceptOptions options = {});

// Serves HTTP/1.x on one connection until it ends (peer closed, a reply that
// does not keep the connection, a protocol or I/O error); the outcome is
// dropped. Requests are handled one after another; a request whose peer
// closes or resets while its handler runs is abandoned and gets no reply.
asio::awaitable<void> serve_connection(UnixStream stream, std::shared_ptr<const Router> router);

}  // namespace trevalo::http

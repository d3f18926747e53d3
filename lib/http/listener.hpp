#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "http/connection_set.hpp"
#include "http/router.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

using UnixListener = asio::local::stream_protocol::acceptor;

// A listening Unix stream socket bound at `path`: non-blocking,
// close-on-exec, with the largest backlog the system allows. What stands at
// `path` beforehand is the caller's business.
std::expected<UnixListener, std::error_code> bind_unix_listener(
    const asio::any_io_executor& executor, const std::string& path);

struct AcceptOptions {
    // Pause after a transient accept failure (out of descriptors or memory,
    // a connection aborted before it was taken) before accepting again.
    std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(100);
    // When set, every connection task joins it (see ConnectionSet).
    std::shared_ptr<ConnectionSet> connections;
    // When set, the executor each accepted connection runs on (its event loop, which one thread
    // runs); otherwise the listener's.
    std::function<asio::any_io_executor()> connection_executor;
};

// Accepts connections on `listener` and serves each in a task of its own through `router`,
// without waiting for it, on the executor `options.connection_executor` gives (see
// spawn_connection). Cancel the loop only on its own executor, which one thread runs: a
// cancellation emitted on another thread races with the running loop. Accepted sockets are
// non-blocking and close-on-exec. Transient failures are logged and retried after a pause; any
// other failure ends the loop, and that error is the only result. The listener closes when the
// loop ends.
asio::awaitable<std::error_code> accept_loop(UnixListener listener,
                                             std::shared_ptr<const Router> router,
                                             AcceptOptions options = {});

}  // namespace trevalo::http

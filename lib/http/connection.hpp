#pragma once

// Serving one connection. A connection runs directly on the executor it is given, without a
// strand: one thread must run that executor's loop, so that the connection's handler, its watch on
// the peer and a streamed body's helpers never run at the same time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "http/connection_set.hpp"
#include "http/router.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

using UnixStream = asio::local::stream_protocol::socket;

// Serves HTTP/1.x on one connection until it ends (peer closed, a reply that does not keep the
// connection, a protocol or I/O error), on the stream's executor; the outcome is dropped.
// Requests are handled one after another; a request whose peer closes or resets while its
// handler runs is abandoned and gets no reply.
asio::awaitable<void> serve_connection(UnixStream stream, std::shared_ptr<const Router> router);

// Starts serving `stream`, a socket of `executor`'s loop, in a task of its own on `executor`,
// without waiting for it, as accept_loop does. With `connections`, the task joins that set (and
// is dropped at once when the set is closed).
void spawn_connection(const asio::any_io_executor& executor, UnixStream stream,
                      std::shared_ptr<const Router> router,
                      const std::shared_ptr<ConnectionSet>& connections = nullptr);

}  // namespace trevalo::http

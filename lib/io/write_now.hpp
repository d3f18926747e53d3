#pragma once

// A write tried at once on a non-blocking socket, before an asynchronous one. Asio hands even an
// operation that completed at once to its handler through the event loop, and each such pass may
// cost the loop a poll of the kernel; a reply or a request that the kernel takes whole, as it
// almost always does, then costs one system call and nothing more.
//
//   std::size_t sent = 0;
//   if (!io::write_now(socket, buffers, sent)) {
//       auto [ec, n] = co_await asio::async_write(socket, io::unsent(buffers, sent), token);
//   }

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace trevalo::io {

// Sends what the kernel takes of `buffers` now, without waiting; true when that was all of it.
// `sent` is the count sent. On false the caller writes the rest asynchronously, which also
// reports any error this attempt met. A socket in blocking mode is not tried: its send could
// wait.
template <class Socket, class Buffers>
bool write_now(Socket& socket, const Buffers& buffers, std::size_t& sent) {
    sent = 0;
    if (!socket.non_blocking()) return false;
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (total == 0) return true;
    boost::system::error_code ec;
    sent = socket.send(buffers, 0, ec);
    if (ec) sent = 0;
    return sent == total;
}

// What write_now() left of `buffers`.
template <class Buffers>
boost::beast::buffers_suffix<Buffers> unsent(const Buffers& buffers, std::size_t sent) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    return rest;
}

}  // namespace trevalo::io

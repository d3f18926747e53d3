/*
 * Makes connected socket pairs on the loopback interface and offers blocking helpers to examine
 * one end of them.
 */
#include "support/upstream/loopback.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <cerrno>

namespace trevalo::upstream::testing {

LoopbackPairs::LoopbackPairs()
    : acceptor_(server_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

LoopbackPairs::Pair LoopbackPairs::connect(const asio::any_io_executor& client_io) {
    tcp::socket client(client_io);
    // Returns before accept() is called, because the kernel completes the connection in the listen
    // queue; one thread can therefore do both.
    client.connect(acceptor_.local_endpoint());
    // As the dialer leaves its sockets: reads are tried at once and only then awaited.
    client.non_blocking(true);
    tcp::socket server(server_io_);
    acceptor_.accept(server);
    return {std::move(client), std::move(server)};
}

bool peer_closed(tcp::socket& socket, std::chrono::milliseconds wait) {
    pollfd entry{socket.native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) return false;
    char byte = 0;
    // Peeking leaves any data unread. Zero bytes mean an orderly close and ECONNRESET an abrupt
    // one, while a waiting byte gives false.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string read_exactly(tcp::socket& socket, std::size_t count) {
    std::string bytes(count, '\0');
    boost::system::error_code ec;
    // With an error_code an early end does not throw; n tells how much arrived, and the string
    // shrinks to it.
    const std::size_t n = asio::read(socket, asio::buffer(bytes), ec);
    bytes.resize(n);
    return bytes;
}

}  // namespace trevalo::upstream::testing

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace trevalo::upstream::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connected TCP pairs on 127.0.0.1: the client side on the executor a test names, for the code
// under test; the server side on a loop of the maker's that never runs, for the test to drive
// with blocking calls.
class LoopbackPairs {
  public:
    LoopbackPairs();

    struct Pair {
        tcp::socket client;
        tcp::socket server;
    };
    Pair connect(const asio::any_io_executor& client_io);

  private:
    asio::io_context server_io_;
    tcp::acceptor acceptor_;
};

// Whether the other side of `socket` has closed the connection (and sent nothing first), waiting
// at most `wait` for it.
bool peer_closed(tcp::socket& socket,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Reads from the blocking `socket` until `count` bytes are in (fewer at the end of the stream).
std::string read_exactly(tcp::socket& socket, std::size_t count);

}  // namespace trevalo::upstream::testing

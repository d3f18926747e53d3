#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "load/options.hpp"

namespace trevalo::bench {

namespace asio = boost::asio;
using boost::system::error_code;
using IoResult = std::tuple<error_code, std::size_t>;
// Awaited operations hand their errors back as values.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Where and how to connect, worked out once before the run.
struct Destination {
    TargetKind kind = TargetKind::tcp;
    asio::local::stream_protocol::endpoint unix_endpoint;
    asio::ip::tcp::endpoint tcp_endpoint;
    bool tunnel = false;         // send CONNECT first
    std::string connect_target;  // "host:443"
    std::string tls_name;        // empty: no TLS
    std::shared_ptr<asio::ssl::context> tls;

    static std::expected<Destination, std::string> from(const Options& options);
};

// One client connection over a Unix socket, TCP, or TLS over TCP (possibly inside a tunnel).
class Stream {
  public:
    explicit Stream(asio::io_context& io) : io_(io) {}

    // Opens a fresh connection, closing any earlier one; the error says which step failed.
    asio::awaitable<std::expected<void, std::string>> connect(const Destination& d);
    asio::awaitable<IoResult> write(asio::const_buffer data);
    asio::awaitable<IoResult> read_some(asio::mutable_buffer data);
    bool is_open() const noexcept;
    // Closes the descriptor, so pending operations end with an error; the objects stay until
    // the owning coroutine calls close(), since a TLS operation in flight still refers to them.
    void abort() noexcept;
    void close() noexcept;

  private:
    asio::io_context& io_;
    std::optional<asio::local::stream_protocol::socket> unix_;
    std::optional<asio::ip::tcp::socket> tcp_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

}  // namespace trevalo::bench

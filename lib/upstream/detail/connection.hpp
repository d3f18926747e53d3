#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevalo::upstream::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One connection to an upstream server or proxy, plain or with TLS over it. Not thread-safe: one
// request uses it at a time, on one executor. Reads land in its own buffer, which the answer's
// parser consumes from the front. The socket is made close-on-exec at creation.
class Connection {
  public:
    // `route_key` names where the connection leads (see Pool).
    Connection(const asio::any_io_executor& io, std::string route_key);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket& socket() { return socket_; }
    const std::string& route_key() const { return route_key_; }
    bool secure() const { return tls_.has_value(); }

    // Opens the socket for `endpoint` (close-on-exec, non-blocking) with TCP keep-alive 15 s /
    // 15 s / 3 probes, a 30 s user time-out and no Nagle delay, and connects it.
    asio::awaitable<error_code> connect(const tcp::endpoint& endpoint);

    // Turns the connection into TLS and verifies the server as `host` (a name or an IP literal).
    // On failure, `detail` says why (OpenSSL's verification result when that is the cause).
    asio::awaitable<error_code> start_tls(asio::ssl::context& context, const std::string& host,
                                          std::string& detail);

    struct Written {
        error_code ec;
        std::size_t bytes = 0;  // how much went out before the error
    };
    asio::awaitable<Written> write(std::string_view first, std::string_view second = {});

    // Reads what is there (up to 16 KiB) after the bytes still buffered. The end of the stream
    // is asio::error::eof.
    asio::awaitable<error_code> read_more();

    // The bytes read and not yet consumed.
    std::string_view buffered() const {
        return std::string_view(buffer_.get() + begin_, end_ - begin_);
    }
    void consume(std::size_t count);

    // Ends every operation in progress with operation_aborted; the connection is not reused.
    void cancel();

    // Whether a pooled connection can still carry a request: the peer has not closed it and sent
    // nothing unasked. Costs one system call and never blocks.
    bool idle_and_open();

    std::chrono::steady_clock::time_point idle_since{};

  private:
    tcp::socket socket_;
    std::optional<asio::ssl::stream<tcp::socket&>> tls_;
    std::string route_key_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace trevalo::upstream::detail

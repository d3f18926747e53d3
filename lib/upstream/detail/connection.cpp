#include "upstream/detail/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace trevalo::upstream::detail {
namespace {

constexpr int keepalive_idle_seconds = 15;
constexpr int keepalive_interval_seconds = 15;
constexpr int keepalive_probes = 3;
constexpr unsigned tcp_user_timeout_ms = 30'000;
// A TLS record's plaintext fits, so one read takes one record.
constexpr std::size_t read_chunk = 16 * 1024;

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Best effort, as for any socket option a kernel may not offer: a socket that refuses one still
// works.
void configure_socket(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
                 sizeof keepalive_idle_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
                 sizeof keepalive_interval_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &tcp_user_timeout_ms,
                 sizeof tcp_user_timeout_ms);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Connection::Connection(const asio::any_io_executor& io, std::string route_key)
    : socket_(io), route_key_(std::move(route_key)) {}

asio::awaitable<error_code> Connection::connect(const tcp::endpoint& endpoint) {
    error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    // Close-on-exec from the start, so that no child process started meanwhile by another
    // thread inherits the socket.
    const int fd = ::socket(endpoint.protocol().family(),
                            SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) co_return error_code(errno, boost::system::system_category());
    configure_socket(fd);
    socket_.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return ec;
    }
    auto [connected] = co_await socket_.async_connect(endpoint, as_tuple);
    co_return connected;
}

asio::awaitable<error_code> Connection::start_tls(asio::ssl::context& context,
                                                  const std::string& host, std::string& detail) {
    tls_.emplace(socket_, context);
    SSL* ssl = tls_->native_handle();
    error_code address_error;
    asio::ip::make_address(host, address_error);
    if (address_error) {
        // A name: sent as SNI and matched against the certificate's names.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, as_tuple);
    if (ec) {
        const long verified = SSL_get_verify_result(ssl);
        detail = verified != X509_V_OK
                     ? std::string("SSL certificate problem: ") +
                           X509_verify_cert_error_string(verified)
                     : "TLS handshake failed: " + ec.message();
    }
    co_return ec;
}

asio::awaitable<Connection::Written> Connection::write(std::string_view first,
                                                       std::string_view second) {
    const std::array buffers{asio::const_buffer(first.data(), first.size()),
                             asio::const_buffer(second.data(), second.size())};
    if (tls_) {
        // A TLS stream writes one buffer per record: two writes keep a large body uncopied.
        auto [ec, n] = co_await asio::async_write(*tls_, buffers[0], as_tuple);
        if (ec || second.empty()) co_return Written{ec, n};
        auto [rest, m] = co_await asio::async_write(*tls_, buffers[1], as_tuple);
        co_return Written{rest, n + m};
    }
    auto [ec, n] = co_await asio::async_write(socket_, buffers, as_tuple);
    co_return Written{ec, n};
}

asio::awaitable<error_code> Connection::read_more() {
    const std::size_t held = end_ - begin_;
    if (capacity_ - end_ < read_chunk) {
        // Room for a whole chunk after what is still unparsed, in a buffer of its own size.
        const std::size_t capacity = std::max(held + read_chunk, capacity_);
        if (capacity != capacity_ || begin_ > 0) {
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (held > 0) std::memcpy(grown.get(), buffer_.get() + begin_, held);
            buffer_ = std::move(grown);
            capacity_ = capacity;
            begin_ = 0;
            end_ = held;
        }
    }
    const auto target = asio::buffer(buffer_.get() + end_, capacity_ - end_);
    std::size_t n = 0;
    error_code ec;
    if (tls_) {
        std::tie(ec, n) = co_await tls_->async_read_some(target, as_tuple);
        // A peer that closes without close_notify ends a body delimited by the close all the
        // same; the parser decides whether the answer was complete.
        if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    } else {
        std::tie(ec, n) = co_await socket_.async_read_some(target, as_tuple);
    }
    end_ += n;
    if (!ec && n == 0) ec = asio::error::eof;
    co_return ec;
}

void Connection::consume(std::size_t count) {
    begin_ += std::min(count, end_ - begin_);
    if (begin_ != end_) return;
    begin_ = end_ = 0;
    // A connection waiting for its next bytes (a held stream, a pooled connection) keeps no
    // buffer: the next read takes a new one, which costs less than holding 16 KiB per stream.
    buffer_.reset();
    capacity_ = 0;
}

void Connection::cancel() {
    error_code ignored;
    socket_.cancel(ignored);
}

bool Connection::idle_and_open() {
    if (!socket_.is_open() || begin_ != end_) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace trevalo::upstream::detail

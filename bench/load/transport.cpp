/*
 * Works out once where to connect, then opens, uses and closes client connections to that place.
 * Destination::from() resolves the address and loads the certificates up front, so reconnecting
 * repeats neither. Stream keeps its socket in one of three holders, and reads and writes go to
 * whichever is filled. connect() empties all three before it starts, and moves the socket from the
 * TCP holder to the TLS one when TLS is wanted.
 */
#include "load/transport.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace trevalo::bench {
namespace {

using tcp = asio::ip::tcp;

// Drops the port, since certificates and SNI carry a bare name: "example.com:8443" gives
// "example.com".
std::string host_of(const std::string& name) {
    const auto colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(0, colon);
}

}  // namespace

std::expected<Destination, std::string> Destination::from(const Options& o) {
    Destination d;
    d.kind = o.kind;
    if (o.kind == TargetKind::unix_socket) {
        d.unix_endpoint = asio::local::stream_protocol::endpoint(o.path);
        return d;
    }
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        const auto results = resolver.resolve(o.host, std::to_string(o.port));
        if (results.empty()) return std::unexpected(fmt::format("{} does not resolve", o.host));
        // Only the first resolved address is kept; the others are not tried if it refuses.
        d.tcp_endpoint = *results.begin();
    } catch (const boost::system::system_error& e) {
        return std::unexpected(fmt::format("cannot resolve {}: {}", o.host, e.what()));
    }
    // Without a TLS host the proxy setting has no effect, as a tunnel is set up only for TLS.
    if (o.tls_host.empty()) return d;

    d.tls_name = host_of(o.tls_host);
    d.tunnel = !o.proxy.empty();
    // CONNECT needs an explicit port: "example.com" becomes "example.com:443", while
    // "example.com:8443" stays as it is.
    d.connect_target = o.tls_host.find(':') == std::string::npos ? o.tls_host + ":443" : o.tls_host;
    try {
        d.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        d.tls->set_verify_mode(asio::ssl::verify_peer);
        // A given CA file replaces the system's certificate store rather than adding to it.
        if (o.ca_file.empty()) {
            d.tls->set_default_verify_paths();
        } else {
            d.tls->load_verify_file(o.ca_file);
        }
    } catch (const boost::system::system_error& e) {
        return std::unexpected(fmt::format("TLS set-up failed: {}", e.what()));
    }
    return d;
}

// After a failed step the socket may remain open in its holder until the next close(), so go by
// the returned result and not by is_open().
asio::awaitable<std::expected<void, std::string>> Stream::connect(const Destination& d) {
    close();
    if (d.kind == TargetKind::unix_socket) {
        auto& s = unix_.emplace(io_);
        auto [ec] = co_await s.async_connect(d.unix_endpoint, kUseTuple);
        if (ec) co_return std::unexpected("connect");
        co_return std::expected<void, std::string>{};
    }
    // Kept in `tcp_` through the tunnel set-up too, so that abort() reaches it at every step.
    auto& socket = tcp_.emplace(io_);
    if (auto [ec] = co_await socket.async_connect(d.tcp_endpoint, kUseTuple); ec) {
        co_return std::unexpected("connect");
    }
    error_code ignored;
    // Turns off Nagle's algorithm, which could hold back small writes and distort the latencies. A
    // failure here does not stop the connection from working.
    socket.set_option(tcp::no_delay(true), ignored);
    if (d.tunnel) {
        const std::string connect =
            fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", d.connect_target);
        if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(connect), kUseTuple);
            ec) {
            co_return std::unexpected("proxy");
        }
        // The proxy says nothing after its answer until the client speaks TLS, so reading up to
        // the blank line leaves nothing behind.
        std::string answer;
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(answer),
                                                       "\r\n\r\n", kUseTuple);
        // `n` counts up to and including the blank line. A longer answer means bytes beyond it
        // were read, which the TLS handshake would never see, so that counts as a failure too.
        if (ec || answer.size() != n || answer.compare(0, 12, "HTTP/1.1 200") != 0) {
            co_return std::unexpected("proxy");
        }
    }
    if (d.tls_name.empty()) co_return std::expected<void, std::string>{};
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *d.tls);
    // write() and read_some() try `tcp_` before `tls_`, so the moved-from socket must go. `socket`
    // dangles from here on.
    tcp_.reset();
    SSL_set_tlsext_host_name(tls_->native_handle(), d.tls_name.c_str());
    // Peer verification alone accepts a valid certificate issued for any host; this ties it to the
    // expected name and must be set before the handshake.
    tls_->set_verify_callback(asio::ssl::host_name_verification(d.tls_name));
    if (auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kUseTuple); ec) {
        co_return std::unexpected("tls");
    }
    co_return std::expected<void, std::string>{};
}

// Completes when the whole buffer is sent or an error occurs, whereas read_some() may return after
// part of its buffer is filled.
asio::awaitable<IoResult> Stream::write(asio::const_buffer data) {
    if (unix_) co_return co_await asio::async_write(*unix_, data, kUseTuple);
    if (tcp_) co_return co_await asio::async_write(*tcp_, data, kUseTuple);
    if (tls_) co_return co_await asio::async_write(*tls_, data, kUseTuple);
    co_return IoResult{asio::error::not_connected, 0};
}

asio::awaitable<IoResult> Stream::read_some(asio::mutable_buffer data) {
    if (unix_) co_return co_await unix_->async_read_some(data, kUseTuple);
    if (tcp_) co_return co_await tcp_->async_read_some(data, kUseTuple);
    if (tls_) co_return co_await tls_->async_read_some(data, kUseTuple);
    co_return IoResult{asio::error::not_connected, 0};
}

bool Stream::is_open() const noexcept {
    return (unix_ && unix_->is_open()) || (tcp_ && tcp_->is_open()) ||
           (tls_ && tls_->lowest_layer().is_open());
}

// Leaves the holders filled, so is_open() turns false while later reads and writes fail on the
// closed socket. No TLS shutdown message is sent.
void Stream::abort() noexcept {
    error_code ignored;
    if (unix_) unix_->close(ignored);
    if (tcp_) tcp_->close(ignored);
    if (tls_) tls_->lowest_layer().close(ignored);
}

// Destroys the sockets, so no operation may still be using them.
void Stream::close() noexcept {
    abort();
    unix_.reset();
    tcp_.reset();
    tls_.reset();
}

}  // namespace trevalo::bench

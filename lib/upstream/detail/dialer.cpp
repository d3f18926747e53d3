/*
 * Turns a route into a ready connection in up to four steps, each awaited before the next: name
 * lookup, TCP connect, CONNECT through a proxy, TLS handshake. dial() runs them in that order and
 * passes the first failure on unchanged. The steps share the cancelled flag and the handles to
 * whatever is being waited on, with no lock, which is why cancel() must run on the same executor.
 * One dialer runs one dial at a time, since a second would overwrite the handles cancel() reaches.
 */
#include "upstream/detail/dialer.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>

#include "check/expects.hpp"
#include "upstream/detail/response_parser.hpp"
#include "upstream/detail/running_here.hpp"

namespace trevalo::upstream::detail {
namespace {

// With the probes alone, a peer that vanishes while the connection is idle is noticed after about
// 15 + 3 * 15 = 60 s. On Linux the user time-out takes precedence over the probe count, which
// brings that down to about 30 s.
constexpr int kKeepaliveIdleSeconds = 15;
constexpr int kKeepaliveIntervalSeconds = 15;
constexpr int kKeepaliveProbes = 3;
constexpr unsigned kTcpUserTimeoutMs = 30'000;

// Best effort, as for any socket option a kernel may not offer: a socket that refuses one still
// works.
void configure_socket(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds,
                 sizeof kKeepaliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds,
                 sizeof kKeepaliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kTcpUserTimeoutMs, sizeof kTcpUserTimeoutMs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A socket for `protocol`, close-on-exec from the start so that no child process started
// meanwhile by another thread inherits it, and non-blocking: reads are tried at once and only
// then awaited (see Connection::read_more).
error_code open_socket(tcp::socket& socket, const tcp& protocol) {
    const int fd =
        ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    // errno is read at once, before another call can overwrite it.
    if (fd < 0) return {errno, boost::system::system_category()};
    configure_socket(fd);
    error_code ec;
    socket.assign(protocol, fd, ec);
    // The socket owns the descriptor only once assign() has succeeded, so on failure it has to be
    // closed here.
    if (ec) {
        ::close(fd);
        return ec;
    }
    // The descriptor is already non-blocking, but Asio keeps its own record of that. Without this
    // call a synchronous read that finds no data would wait in poll instead of returning
    // would_block.
    socket.non_blocking(true, ec);
    return ec;
}

StepFailure connect_failure(std::string detail) {
    return {HttpErrorKind::Connect, std::move(detail)};
}

}  // namespace

// The flag is never cleared, so it also stops steps that have not begun. At most one of the three
// handles is set while a dial is suspended: the resolver during lookup, the socket during connect,
// the connection during CONNECT and TLS.
void Dialer::cancel() {
    TREVALO_EXPECTS(running_on(io_), "a dial cancelled off the executor it runs on");
    cancelled_ = true;
    error_code ignored;
    if (resolver_) resolver_->cancel();
    if (connecting_) connecting_->cancel(ignored);
    if (building_ != nullptr) building_->cancel();
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, StepFailure>> Dialer::dial(
    const Route& route) {
    // Through a proxy only the proxy's name is looked up here; the server's name travels inside
    // the CONNECT request or the proxied request.
    const bool via_proxy = route.proxy != nullptr;
    const std::string& host = via_proxy ? route.proxy->host : route.server->host;
    const std::uint16_t port = via_proxy ? route.proxy->port : route.server->port;

    auto endpoints = co_await resolve(host, port, via_proxy);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    auto socket = co_await connect(*endpoints, host, port);
    if (!socket) co_return std::unexpected(std::move(socket.error()));

    // The key is copied because the route only views it, while a pooled connection outlives the
    // request.
    auto connection = std::make_unique<Connection>(std::move(*socket), std::string(route.key));
    building_ = connection.get();
    // Starts out as success, so a plain http route skips both steps and passes the check below.
    std::expected<void, StepFailure> ready;
    if (route.tunnel()) ready = co_await open_tunnel(*connection, route);
    if (ready && route.tls) ready = co_await start_tls(*connection, route);
    // Cleared before the connection is handed over or destroyed, so that a later cancel() does not
    // follow a stale pointer.
    building_ = nullptr;
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    co_return connection;
}

asio::awaitable<std::expected<Dialer::Endpoints, StepFailure>> Dialer::resolve(
    const std::string& host, std::uint16_t port, bool proxy) {
    if (cancelled_) co_return std::unexpected(StepFailure::cancelled());
    error_code not_literal;
    const auto address = asio::ip::make_address(host, not_literal);
    if (!not_literal) co_return Endpoints{tcp::endpoint(address, port)};

    resolver_.emplace(io_);
    auto [ec, results] = co_await resolver_->async_resolve(host, std::to_string(port), kAsTuple);
    resolver_.reset();
    // The flag is tested as well as the error: a lookup that had already finished when cancel()
    // ran still reports success.
    if (cancelled_ || ec == asio::error::operation_aborted) {
        co_return std::unexpected(StepFailure::cancelled());
    }
    if (ec) {
        co_return std::unexpected(connect_failure(
            fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", host)));
    }
    Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

asio::awaitable<std::expected<tcp::socket, StepFailure>> Dialer::connect(const Endpoints& endpoints,
                                                                         const std::string& host,
                                                                         std::uint16_t port) {
    // Reported as it stands if the list of endpoints is empty.
    error_code last_error = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
        if (cancelled_) co_return std::unexpected(StepFailure::cancelled());
        // Replacing the socket also closes the one left from the previous address.
        connecting_.emplace(io_);
        last_error = open_socket(*connecting_, endpoint.protocol());
        // Failing to open a socket, say for an address family the kernel lacks, counts like a
        // refused connect: the next address is tried.
        if (!last_error) {
            std::tie(last_error) = co_await connecting_->async_connect(endpoint, kAsTuple);
        }
        if (cancelled_ || last_error == asio::error::operation_aborted) {
            connecting_.reset();
            co_return std::unexpected(StepFailure::cancelled());
        }
        if (!last_error) {
            // Moved out before the reset, which would otherwise close the new connection.
            tcp::socket connected = std::move(*connecting_);
            connecting_.reset();
            co_return connected;
        }
    }
    connecting_.reset();
    // Only the last address's error is reported; those of earlier addresses are overwritten.
    co_return std::unexpected(connect_failure(
        fmt::format("Failed to connect to {} port {}: Couldn't connect to server ({})", host, port,
                    last_error.message())));
}

asio::awaitable<std::expected<void, StepFailure>> Dialer::open_tunnel(Connection& connection,
                                                                      const Route& route) {
    std::string request =
        fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", route.server->authority());
    if (!route.proxy->authorization.empty()) {
        request += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
    }
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    const auto written = co_await connection.write(request);
    if (written.ec) co_return std::unexpected(StepFailure::of_io(written.ec, cancelled_));

    // The answer has no body, whatever its fields say: what follows its head is the tunnel's.
    ResponseParser answer;
    answer.expect_no_body();
    std::string no_body;
    while (!answer.head_complete()) {
        if (!connection.buffered().empty()) {
            auto used = answer.feed(connection.buffered(), no_body);
            if (!used) {
                co_return std::unexpected(connect_failure(
                    "CONNECT tunnel failed, invalid answer from the proxy: " + used.error()));
            }
            connection.consume(*used);
            // Progress may have completed the head, so the loop condition is tested before reading
            // more. If the parser took nothing, it needs further bytes, and looping without a read
            // would spin.
            if (*used > 0) continue;
        }
        if (cancelled_) co_return std::unexpected(StepFailure::cancelled());
        const error_code ec = co_await connection.read_more();
        if (cancelled_ || ec == asio::error::operation_aborted) {
            co_return std::unexpected(StepFailure::cancelled());
        }
        if (ec) {
            co_return std::unexpected(
                connect_failure("the proxy closed the connection during CONNECT"));
        }
    }
    const unsigned status = answer.status();
    // Any 2xx opens the tunnel; a 407, for instance, ends the dial as a connect failure.
    if (status < 200 || status > 299) {
        co_return std::unexpected(
            connect_failure(fmt::format("CONNECT tunnel failed, response {}", status)));
    }
    // Bytes the proxy sent ahead of the server's first TLS record are not the server's: read
    // as plaintext after the handshake, they would pass for its answer.
    if (!connection.buffered().empty()) {
        co_return std::unexpected(
            connect_failure("CONNECT tunnel failed, the proxy sent data after its answer"));
    }
    co_return std::expected<void, StepFailure>();
}

asio::awaitable<std::expected<void, StepFailure>> Dialer::start_tls(Connection& connection,
                                                                    const Route& route) {
    if (cancelled_) co_return std::unexpected(StepFailure::cancelled());
    // The name checked is the server's even through a proxy, because the handshake runs end to end
    // inside the tunnel.
    auto session = TlsSession::client(tls_, route.server->host);
    if (!session) co_return std::unexpected(StepFailure{HttpErrorKind::Tls, session.error()});
    std::string detail;
    const error_code ec = co_await connection.start_tls(std::move(*session), detail);
    if (cancelled_ || ec == asio::error::operation_aborted) {
        co_return std::unexpected(StepFailure::cancelled());
    }
    if (ec) co_return std::unexpected(StepFailure{HttpErrorKind::Tls, std::move(detail)});
    co_return std::expected<void, StepFailure>();
}

}  // namespace trevalo::upstream::detail

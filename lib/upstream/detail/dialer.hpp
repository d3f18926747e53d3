#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/detail/connection.hpp"
#include "upstream/detail/step_failure.hpp"
#include "upstream/detail/url.hpp"
#include "upstream/proxy.hpp"

namespace trevalo::upstream::detail {

// Where a connection leads and how it is reached: views of the request's URL and of the client's
// settings, valid while both are. Requests whose routes have the same key can share a pooled
// connection.
struct Route {
    // The server's URL: its host is the name TLS checks, its authority the tunnel's target.
    const UrlParts* server = nullptr;
    // "https://host:port" (or http) for a server, also through a CONNECT tunnel;
    // "proxy http://host:port" for a proxy that carries plain-http requests itself.
    std::string_view key;
    bool tls = false;                      // https
    const ProxyEndpoint* proxy = nullptr;  // dialed instead of the server; null for direct

    // https through a proxy: a CONNECT tunnel, then TLS with the server inside it.
    bool tunnel() const { return proxy != nullptr && tls; }
};

// Makes the connections of one request, on its event loop: resolves the name (unless it is an IP
// literal), connects to each address in turn (sockets close-on-exec, TCP keep-alive 15 s / 15 s /
// 3 probes, a 30 s user time-out, no Nagle delay), opens the CONNECT tunnel through the route's
// proxy, and runs TLS checking the server's certificate and name. Failures carry curl's words
// ("Could not resolve host: x", "Failed to connect to x port 443: ...").
class Dialer {
  public:
    Dialer(asio::any_io_executor io, SSL_CTX* tls) : io_(std::move(io)), tls_(tls) {}
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    asio::awaitable<std::expected<std::unique_ptr<Connection>, StepFailure>> dial(
        const Route& route);

    // Ends the dial under way, and every later one, with a Cancelled failure. On the dialer's
    // executor.
    void cancel();

  private:
    using Endpoints = std::vector<tcp::endpoint>;
    asio::awaitable<std::expected<Endpoints, StepFailure>> resolve(const std::string& host,
                                                                   std::uint16_t port, bool proxy);
    asio::awaitable<std::expected<tcp::socket, StepFailure>> connect(const Endpoints& endpoints,
                                                                     const std::string& host,
                                                                     std::uint16_t port);
    asio::awaitable<std::expected<void, StepFailure>> open_tunnel(Connection& connection,
                                                                  const Route& route);
    asio::awaitable<std::expected<void, StepFailure>> start_tls(Connection& connection,
                                                                const Route& route);

    asio::any_io_executor io_;
    SSL_CTX* tls_;
    bool cancelled_ = false;
    // What cancel() reaches: the step under way.
    std::optional<tcp::resolver> resolver_;
    std::optional<tcp::socket> connecting_;
    Connection* building_ = nullptr;
};

}  // namespace trevalo::upstream::detail

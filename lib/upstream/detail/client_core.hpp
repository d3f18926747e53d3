#pragma once

#include <expected>
#include <memory>
#include <string>

#include "upstream/detail/pool.hpp"
#include "upstream/detail/tls.hpp"
#include "upstream/http_client.hpp"
#include "upstream/proxy.hpp"

namespace trevalo::upstream::detail {

// A proxy variable as read when the client was made: the proxy, or why it cannot be used (the
// requests it would carry fail with that reason rather than going direct).
using ProxyChoice = std::expected<ProxyEndpoint, std::string>;

// What one HttpClient and all its copies share: the settings, the TLS context and the pool.
struct ClientCore {
    ClientCore(ClientOptions client_options, ProxySettings proxy_settings, SslContext tls_context);
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    // The proxy for `scheme` ("http" or "https") and `host`, null for a direct connection.
    const ProxyChoice* proxy_for(std::string_view scheme, std::string_view host) const;

    const ClientOptions options;
    const ProxySettings proxies;
    const std::optional<ProxyChoice> http_proxy;
    const std::optional<ProxyChoice> https_proxy;
    const SslContext tls;
    const std::shared_ptr<ConnectionPool> pool;
};

}  // namespace trevalo::upstream::detail

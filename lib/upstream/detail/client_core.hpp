#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "upstream/detail/dialer.hpp"
#include "upstream/detail/pool.hpp"
#include "upstream/detail/tls.hpp"
#include "upstream/detail/url.hpp"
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
    ~ClientCore();

    // How `url` is reached: directly, or through the proxy of its scheme unless NO_PROXY
    // exempts its host. The error is why that proxy cannot be used. The route views `url`.
    std::expected<Route, std::string> route_for(const UrlParts& url) const;

    const ClientOptions options;
    const ProxySettings proxies;
    const std::optional<ProxyChoice> http_proxy;
    const std::optional<ProxyChoice> https_proxy;
    // The pool's key for the plain-http requests the http proxy carries itself: they share its
    // connections whatever their origin.
    const std::string plain_proxy_key;
    const SslContext tls;
    const std::shared_ptr<ConnectionPool> pool;
};

}  // namespace trevalo::upstream::detail

#include "upstream/detail/client_core.hpp"

#include "text/concat.hpp"

namespace trevalo::upstream::detail {
namespace {

std::optional<ProxyChoice> choose(const std::string& variable) {
    if (variable.empty()) return std::nullopt;
    return parse_proxy_url(variable);
}

}  // namespace

ClientCore::ClientCore(ClientOptions client_options, ProxySettings proxy_settings,
                       SslContext tls_context)
    : options(std::move(client_options)),
      proxies(std::move(proxy_settings)),
      http_proxy(choose(proxies.http)),
      https_proxy(choose(proxies.https)),
      plain_proxy_key(http_proxy && *http_proxy ? text::concat({"proxy ", (*http_proxy)->redacted})
                                                : std::string()),
      tls(std::move(tls_context)),
      pool(std::make_shared<ConnectionPool>(options.idle_timeout)) {}

ClientCore::~ClientCore() {
    // While the pool is still ours: a loop shutting down meanwhile still finds it and waits for
    // its connections to be closed (see ConnectionPool::close_all).
    pool->close_all();
}

std::expected<Route, std::string> ClientCore::route_for(const UrlParts& url) const {
    Route route;
    route.server = &url;
    route.tls = url.scheme == "https";
    const std::optional<ProxyChoice>& choice = route.tls ? https_proxy : http_proxy;
    if (choice && !proxies.bypasses(url.host)) {
        if (!*choice) return std::unexpected(choice->error());
        route.proxy = &**choice;
    }
    // A proxy carrying plain http serves every origin on one connection.
    route.key = route.proxy != nullptr && !route.tls ? std::string_view(plain_proxy_key)
                                                     : std::string_view(url.server_key);
    return route;
}

}  // namespace trevalo::upstream::detail

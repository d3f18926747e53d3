#include "upstream/detail/client_core.hpp"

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
      tls(std::move(tls_context)),
      pool(std::make_shared<ConnectionPool>(options.idle_timeout)) {}

const ProxyChoice* ClientCore::proxy_for(std::string_view scheme, std::string_view host) const {
    const std::optional<ProxyChoice>& choice = scheme == "https" ? https_proxy : http_proxy;
    if (!choice || proxies.bypasses(host)) return nullptr;
    return &*choice;
}

}  // namespace trevalo::upstream::detail

#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace trevalo::upstream {

// The proxies of the conventional environment variables, read once when a client is built.
// Lower-case names win over upper-case ones; ALL_PROXY serves both schemes that have no proxy of
// their own. HTTP_PROXY is honoured in upper case too (curl alone would skip it).
struct ProxySettings {
    std::string http;      // proxy for http:// URLs, empty for a direct connection
    std::string https;     // proxy for https:// URLs, empty for a direct connection
    std::string no_proxy;  // NO_PROXY as curl reads it: hosts and domains that bypass the proxy

    using Lookup = std::function<const char*(const char*)>;
    static ProxySettings from_environment(const Lookup& lookup);
    static ProxySettings from_environment();

    // The proxy for a URL scheme ("http" or "https"); empty for none.
    const std::string& for_scheme(std::string_view scheme) const;
};

}  // namespace trevalo::upstream

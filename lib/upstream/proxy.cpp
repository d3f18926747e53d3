#include "upstream/proxy.hpp"

#include <cstdlib>
#include <initializer_list>

namespace trevalo::upstream {
namespace {

std::string first_set(const ProxySettings::Lookup& lookup,
                      std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

ProxySettings ProxySettings::from_environment(const Lookup& lookup) {
    ProxySettings settings;
    const std::string all = first_set(lookup, {"all_proxy", "ALL_PROXY"});
    settings.http = first_set(lookup, {"http_proxy", "HTTP_PROXY"});
    if (settings.http.empty()) settings.http = all;
    settings.https = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
    if (settings.https.empty()) settings.https = all;
    settings.no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"});
    return settings;
}

ProxySettings ProxySettings::from_environment() {
    return from_environment([](const char* name) { return std::getenv(name); });
}

const std::string& ProxySettings::for_scheme(std::string_view scheme) const {
    return scheme == "https" ? https : http;
}

}  // namespace trevalo::upstream

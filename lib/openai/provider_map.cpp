/*
 * Turns the configured key lists into the map of provider instances, walking kProviderEndpoints in
 * order.
 */
#include "openai/provider_map.hpp"

#include <memory>

#include "openai/openai_provider.hpp"

namespace trevalo::openai {

std::string ProviderEndpoint::base_url() const {
    std::string url = "https://";
    url += host;
    url += path;
    return url;
}

// One groq key gives "groq"; three give "groq-0", "groq-1" and "groq-2".
std::string instance_name(std::string_view provider, std::size_t index, std::size_t count) {
    std::string name(provider);
    if (count != 1) name += "-" + std::to_string(index);
    return name;
}

providers::ProviderMap create_providers(const config::Config& config,
                                        const upstream::ClientOptions& options) {
    providers::ProviderMap map;
    for (const ProviderEndpoint& endpoint : kProviderEndpoints) {
        // `keys` is a pointer to member, so each endpoint picks its own list out of the one
        // config.
        const std::vector<std::string>& keys = config.*endpoint.keys;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string name = instance_name(endpoint.name, i, keys.size());
            // The instance takes a copy of `name`, which is moved into the map's key only
            // afterwards.
            auto instance =
                std::make_shared<const OpenAIProvider>(name, keys[i], endpoint.base_url(), options);
            // Names are unique by construction, so nothing is ever replaced.
            map.emplace(std::move(name), std::move(instance));
        }
    }
    return map;
}

}  // namespace trevalo::openai

#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "providers/provider.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::openai {

// One upstream provider: where its OpenAI-compatible API lives and which key list it reads.
struct ProviderEndpoint {
    std::string_view name;
    std::string_view host;
    std::string_view path;
    std::vector<std::string> config::Config::*keys;

    // "https://{host}{path}".
    std::string base_url() const;
};

// The four providers in the order create_providers takes them. The hosts are fixed here, not
// configurable: a key is only ever sent to its own provider.
inline constexpr std::array<ProviderEndpoint, 4> kProviderEndpoints{{
    {"openai", "api.openai.com", "/v1", &config::Config::openai_api_keys},
    {"openrouter", "openrouter.ai", "/api/v1", &config::Config::openrouter_api_keys},
    {"groq", "api.groq.com", "/openai/v1", &config::Config::groq_api_keys},
    {"sambanova", "api.sambanova.ai", "/v1", &config::Config::sambanova_api_keys},
}};

// The instance name of key `index` out of `count` keys of `provider`: the provider name for a
// single key, else "{provider}-{index}".
std::string instance_name(std::string_view provider, std::size_t index, std::size_t count);

// One OpenAIProvider per configured key, each with a client of its own; reads only the four key
// lists. Without keys the map is empty. `options` are the clients' settings: the roots they trust
// and their time limit.
providers::ProviderMap create_providers(const config::Config& config,
                                        const upstream::ClientOptions& options);

}  // namespace trevalo::openai

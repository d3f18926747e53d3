/*
 * Builds the answers of the `info` and `config.get` admin methods from the live configuration, the
 * model registry and the start time. Both shape their JSON inside the read callbacks, while the
 * lock is held, and return a value that owns its data.
 */
#include <chrono>
#include <cmath>

#include "api/admin/methods.hpp"
#include "api/documents.hpp"
#include "json/value.hpp"

namespace trevalo::api::admin {

namespace {

// Whole seconds since `start`, rounded down: 59.9 seconds give 59. A start later than now gives 0,
// since a negative difference cast to unsigned would become a huge number.
std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

// Each name is copied into the JSON, so the result no longer depends on the string views once the
// lock is released. With no provider configured it is [], not null.
nlohmann::json provider_names(const config::Config& config) {
    nlohmann::json names = nlohmann::json::array();
    for (const std::string_view name : config.configured_providers()) names.push_back(name);
    return names;
}

}  // namespace

rpc::RpcResult handle_info(const AppState& state) {
    const std::uint64_t uptime = uptime_seconds(state.start_time);
    // Both read locks at once, configuration first, so the provider names and the model count
    // come from one moment.
    return state.config->read([&](const config::Config& config) {
        // Code that holds both locks at once has to take them in this same order, or two threads
        // could block each other.
        return state.registry->read([&](const registry::RegistryHandle& registry) {
            return nlohmann::json{
                {"model_count", registry->active_models().size()},
                {"providers", provider_names(config)},
                {"routing_strategy", config::lowercase_name(config.routing_strategy)},
                {"uptime_seconds", uptime},
                {"version", kServiceVersion},
            };
        });
    });
}

rpc::RpcResult handle_config_get(const AppState& state) {
    return state.config->read([](const config::Config& config) {
        nlohmann::json providers = nlohmann::json::array();
        for (const std::string_view name : config.configured_providers()) {
            // Only the number of keys goes out, not the keys themselves.
            providers.push_back(
                {{"key_count", config.get_provider_keys(name).size()}, {"name", name}});
        }
        return nlohmann::json{
            {"host", config.host},
            {"port", config.port},
            {"providers", std::move(providers)},
            {"rate_limit_burst", config.rate_limit_burst},
            {"rate_limit_rps", json::number_or_null(config.rate_limit_rps)},
            {"routing_strategy", config::lowercase_name(config.routing_strategy)},
        };
    });
}

}  // namespace trevalo::api::admin

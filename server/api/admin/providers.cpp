#include "api/admin/providers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/text.hpp"
#include "middleware/mask.hpp"
#include "openai/provider_map.hpp"
#include "registry/registry.hpp"
#include "rpc/params.hpp"
#include "text/utf8.hpp"

namespace trevalo::api::admin {

namespace {

using rpc::RpcError;

std::unexpected<RpcError> invalid(std::string message) {
    return std::unexpected(RpcError::invalid_params(std::move(message)));
}

// The provider names in listing order.
constexpr auto kProviderNames = [] {
    std::array<std::string_view, config::PROVIDER_ENV_VARS.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = config::PROVIDER_ENV_VARS[i].provider;
    return names;
}();

bool known_provider(std::string_view name) {
    return std::ranges::find(kProviderNames, name) != kProviderNames.end();
}

bool control_character(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// Whether `key` can stand in a comma-separated key list (the .env file, the environment) and
// read back as itself: no comma, no white space, no control character anywhere.
bool storable_key(std::string_view key) {
    while (!key.empty()) {
        const text::DecodedChar decoded = text::decode_one(key);
        if (decoded.valid) {
            if (decoded.code_point == U',' || control_character(decoded.code_point)) return false;
            if (text::is_white_space(decoded.code_point)) return false;
        }
        key.remove_prefix(decoded.length);
    }
    return true;
}

// Swaps `value` in under the write lock; the replaced object is released after the lock.
template <class T>
void swap_in(Locked<T>& slot, T value) {
    slot.write([&](T& current) { std::swap(current, value); });
}

// Edits one provider's key list under the configuration's write lock and writes the .env file
// while still holding it. `edit` may refuse the change; a failed write puts the old list back, so
// a refused or failed change leaves the configuration as it was. The new number of keys.
template <class Edit>
std::expected<std::size_t, RpcError> change_keys(const AppState& state, std::string_view provider,
                                                 Edit&& edit) {
    return state.config->write([&](config::Config& config) -> std::expected<std::size_t, RpcError> {
        const auto current = config.get_provider_keys(provider);
        std::vector<std::string> before(current.begin(), current.end());
        std::vector<std::string> after = before;
        if (auto edited = edit(after); !edited) return std::unexpected(edited.error());
        const std::size_t count = after.size();
        config.set_provider_keys(provider, std::move(after));
        if (auto saved = config.save_env_file(); !saved) {
            config.set_provider_keys(provider, std::move(before));
            return std::unexpected(RpcError::internal_error(
                fmt::format("Failed to save .env: {}", saved.error().message())));
        }
        return count;
    });
}

// One key change from start to finish: the list edit and the .env file, then the rebuild, all
// under the key-change mutex so that the services always follow the newest lists.
template <class Edit>
rpc::RpcResult apply_key_change(const AppState& state, std::string_view provider, Edit&& edit) {
    const std::lock_guard serial(*state.key_change_mutex);
    const auto count = change_keys(state, provider, std::forward<Edit>(edit));
    if (!count) return std::unexpected(count.error());
    if (auto rebuilt = rebuild_providers(state); !rebuilt) return std::unexpected(rebuilt.error());
    return nlohmann::json{{"key_count", *count}, {"success", true}};
}

}  // namespace

rpc::RpcResult handle_providers_list(const AppState& state) {
    return state.config->read([](const config::Config& config) {
        nlohmann::json providers = nlohmann::json::array();
        for (const auto& vars : config::PROVIDER_ENV_VARS) {
            const auto keys = config.get_provider_keys(vars.provider);
            nlohmann::json shown = nlohmann::json::array();
            for (const std::string& key : keys) shown.push_back(middleware::mask_key(key));
            providers.push_back({{"configured", !keys.empty()},
                                 {"key_count", keys.size()},
                                 {"keys", std::move(shown)},
                                 {"name", vars.provider}});
        }
        return nlohmann::json{{"providers", std::move(providers)}};
    });
}

rpc::RpcResult handle_providers_add_key(const AppState& state, const nlohmann::json& params) {
    const rpc::Params p(params);
    const std::optional<std::string> provider = p.text("provider");
    if (!provider) return invalid("'provider' parameter required");
    const std::optional<std::string> key = p.text("key");
    if (!key) return invalid("'key' parameter required");
    if (!known_provider(*provider)) {
        return invalid(fmt::format("Unknown provider '{}'. Known: {}", *provider,
                                   rpc::quoted_list(kProviderNames)));
    }
    const std::string_view trimmed = config::trim_whitespace(*key);
    if (trimmed.empty()) return invalid("Key must not be empty");
    if (!storable_key(trimmed)) {
        return invalid("Key must not contain commas, white space or control characters");
    }
    return apply_key_change(state, *provider,
                            [&](std::vector<std::string>& keys) -> std::expected<void, RpcError> {
                                keys.emplace_back(trimmed);
                                return {};
                            });
}

rpc::RpcResult handle_providers_remove_key(const AppState& state, const nlohmann::json& params) {
    const rpc::Params p(params);
    const std::optional<std::string> provider = p.text("provider");
    if (!provider) return invalid("'provider' parameter required");
    const std::optional<std::uint64_t> index = p.count("key_index");
    if (!index) return invalid("'key_index' parameter required");
    if (!known_provider(*provider)) return invalid(fmt::format("Unknown provider '{}'", *provider));
    return apply_key_change(
        state, *provider, [&](std::vector<std::string>& keys) -> std::expected<void, RpcError> {
            if (*index >= keys.size()) {
                return invalid(fmt::format("Index {} out of range (provider has {} keys)", *index,
                                           keys.size()));
            }
            keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(*index));
            return {};
        });
}

std::expected<void, rpc::RpcError> rebuild_providers(const AppState& state) {
    // The expensive steps (a client per instance, reading the models file) run on a copy,
    // outside every lock. Building the provider map cannot fail.
    const config::Config config = state.config->copy();
    const providers::ProviderMap providers =
        openai::create_providers(config, state.upstream_options);
    auto loaded = registry::Registry::load(state.models_config_path, providers);
    if (!loaded) {
        return std::unexpected(RpcError::internal_error(
            fmt::format("Failed to load registry: {}", loaded.error().message())));
    }
    registry::RegistryHandle registry = std::move(*loaded);
    auto chat = std::make_shared<const service::ChatService>(registry, providers);
    auto tts = std::make_shared<const service::TtsService>(providers, registry);
    auto stt = std::make_shared<const service::SttService>(providers, registry);
    auto embedding = std::make_shared<const service::EmbeddingService>(registry, providers);
    // One lock per replacement, never two at once. Each service carries its own registry and
    // provider map, so a request that sees a new service beside the old registry is still sound.
    swap_in(*state.chat_service, std::move(chat));
    swap_in(*state.tts_service, std::move(tts));
    swap_in(*state.stt_service, std::move(stt));
    swap_in(*state.embedding_service, std::move(embedding));
    swap_in(*state.registry, std::move(registry));
    return {};
}

}  // namespace trevalo::api::admin

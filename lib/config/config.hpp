#pragma once

#include "config/environment.hpp"
#include "config/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevalo::config {

enum class RoutingStrategy { Cheapest, Best };

// "Cheapest" or "Best".
std::string_view display_name(RoutingStrategy strategy) noexcept;
// "cheapest" or "best", as the admin API reports it.
std::string_view lowercase_name(RoutingStrategy strategy) noexcept;

struct ProviderEnvVars {
    std::string_view provider;
    std::string_view single_key_var;
    std::string_view key_list_var;
};

// The four providers in the order of every provider listing and of the home .env file's lines.
inline constexpr std::array<ProviderEnvVars, 4> PROVIDER_ENV_VARS{{
    {"openai", "OPENAI_API_KEY", "OPENAI_API_KEYS"},
    {"openrouter", "OPENROUTER_API_KEY", "OPENROUTER_API_KEYS"},
    {"groq", "GROQ_API_KEY", "GROQ_API_KEYS"},
    {"sambanova", "SAMBANOVA_API_KEY", "SAMBANOVA_API_KEYS"},
}};

// The process configuration: a plain value, built once by load() and copied freely. Only the four
// key lists change after start-up. A default-constructed Config holds the defaults of a process
// without a home directory.
struct Config {
    std::string host = "127.0.0.1";
    std::uint16_t port = 3385;
    std::vector<std::string> openai_api_keys{};
    std::vector<std::string> openrouter_api_keys{};
    std::vector<std::string> groq_api_keys{};
    std::vector<std::string> sambanova_api_keys{};
    std::string models_config_path = "modelsconfig.yml";
    std::optional<std::string> mcp_config_path{};
    RoutingStrategy routing_strategy = RoutingStrategy::Cheapest;
    double rate_limit_rps = 20.0;
    std::uint32_t rate_limit_burst = 10;
    // From CORS_ORIGINS: the origins the CORS layer of both routers allows ("*": any).
    std::vector<std::string> cors_origins{"*"};
    std::optional<std::string> admin_token{};
    std::optional<std::string> nimbra_secret{};
    // Read from NIMBRA_AUTH_URL; nothing uses it yet.
    std::optional<std::string> nimbra_auth_url{};

    // Merges the home .env file and then the nearest .env file from the working directory upward
    // into the process environment (never overriding a variable already set), then reads every
    // variable. Changes the process environment, so it must run before other threads exist.
    static std::expected<Config, ContextError> load();
    // The same against `env`: the merge writes into it and the variables are read from it.
    static std::expected<Config, ContextError> load(Environment& env);
    // The variables alone, without merging any file.
    static std::expected<Config, ContextError> from_environment(const Environment& env);

    // A provider's keys: the key-list variable when set (even empty), else the single-key
    // variable, split at "," with each piece trimmed and empty pieces dropped.
    static std::vector<std::string> load_api_keys(std::string_view single_key_var,
                                                  std::string_view key_list_var);
    static std::vector<std::string> load_api_keys(const Environment& env,
                                                  std::string_view single_key_var,
                                                  std::string_view key_list_var);

    // Names of the providers that have keys, in PROVIDER_ENV_VARS order.
    std::vector<std::string_view> configured_providers() const;
    // The keys of a provider named exactly as in PROVIDER_ENV_VARS; empty for any other name.
    std::span<const std::string> get_provider_keys(std::string_view provider) const;
    // Replaces a provider's keys as given; a name outside PROVIDER_ENV_VARS changes nothing.
    void set_provider_keys(std::string_view provider, std::vector<std::string> keys);

    // Rewrites the key-list lines of the home .env file (see env_file_writer.hpp).
    std::expected<void, ContextError> save_env_file() const;
    std::expected<void, ContextError> save_env_file(const Environment& env) const;

    bool operator==(const Config&) const = default;
};

// The home .env file below a home directory: "nimbra/var/nimbra_trevalo/.env".
std::filesystem::path home_env_file(const std::filesystem::path& home);

// The models file path used when MODELS_CONFIG_PATH is unset.
std::string default_models_config_path(const Environment& env);

}  // namespace trevalo::config

#include "config/config.hpp"

#include "config/dotenv.hpp"
#include "config/text.hpp"
#include "text/ascii.hpp"
#include "text/number.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>

namespace trevalo::config {
namespace {

// The number of threads of this process, from /proc; none when it cannot be read.
std::optional<std::size_t> running_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Threads:")) continue;
        return text::parse_number<std::size_t>(trim_whitespace(std::string_view(line).substr(8)));
    }
    return std::nullopt;
}

// The number readers keep the error texts of the standard readers, which the start-up error
// report shows as the cause.
constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
constexpr std::string_view kFloatInvalid = "invalid float literal";

// An unsigned decimal: an optional "+" and digits only. Digits are checked left to right, so
// "99999x" is too large for 16 bits before its "x" is seen.
template <typename T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected(kIntEmpty);
    if (text == "+" || text == "-") return std::unexpected(kIntInvalidDigit);
    if (text.front() == '+') text.remove_prefix(1);
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(kIntInvalidDigit);
        const auto digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::unexpected(kIntTooLarge);
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// Digits with an optional fraction and exponent ("1", "1.", ".5", "2.5e-3"); no sign.
bool is_decimal_literal(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i, ++exponent_digits;
        }
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

// A 64-bit float: an optional sign, then a decimal literal or the words "inf", "infinity" or
// "nan" in any case. Out-of-range magnitudes become infinity or zero rather than errors.
std::expected<double, std::string_view> parse_double(std::string_view text) {
    if (text.empty()) return std::unexpected(kFloatEmpty);
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double magnitude = 0;
    if (text::iequals(body, "inf") || text::iequals(body, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (text::iequals(body, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_literal(body)) {
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
        if (ec == std::errc::result_out_of_range) {
            // Only the direction is unknown here; strtod rounds to infinity or zero like the
            // standard reader does. The text is a validated literal, so the locale cannot matter.
            magnitude = std::strtod(std::string(body).c_str(), nullptr);
        } else if (ec != std::errc{} || end != body.data() + body.size()) {
            return std::unexpected(kFloatInvalid);
        }
    } else {
        return std::unexpected(kFloatInvalid);
    }
    return negative ? -magnitude : magnitude;
}

// A variable's value when it is set and UTF-8 text; anything else counts as unset.
std::optional<std::string> read_var(const Environment& env, std::string_view name) {
    auto value = env.get(std::string(name));
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> read_non_empty(const Environment& env, std::string_view name) {
    auto value = read_var(env, name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::vector<std::string> split_trimmed(std::string_view text, bool keep_empty) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const auto piece = trim_whitespace(text.substr(start, comma - start));
        if (keep_empty || !piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

// The field that holds a provider's keys; null for a name outside PROVIDER_ENV_VARS.
std::vector<std::string> Config::*key_list_of(std::string_view provider) {
    if (provider == "openai") return &Config::openai_api_keys;
    if (provider == "openrouter") return &Config::openrouter_api_keys;
    if (provider == "groq") return &Config::groq_api_keys;
    if (provider == "sambanova") return &Config::sambanova_api_keys;
    return nullptr;
}

ContextError number_error(std::string_view variable, std::string_view cause) {
    return ContextError(fmt::format("Invalid {}", variable), {std::string(cause)});
}

}  // namespace

std::string_view display_name(RoutingStrategy strategy) noexcept {
    return strategy == RoutingStrategy::Best ? "Best" : "Cheapest";
}

std::string_view lowercase_name(RoutingStrategy strategy) noexcept {
    return strategy == RoutingStrategy::Best ? "best" : "cheapest";
}

std::filesystem::path home_env_file(const std::filesystem::path& home) {
    return home / "nimbra/var/nimbra_trevalo/.env";
}

std::string default_models_config_path(const Environment& env) {
    if (const auto home = env.home_dir()) {
        return to_utf8_lossy((*home / "nimbra/var/nimbra_trevalo/modelsconfig.yml").native());
    }
    return "modelsconfig.yml";
}

std::expected<Config, ContextError> Config::load() {
    // setenv is not thread-safe: the merge is only sound while no other thread can read the
    // environment, so a caller that broke that rule is told instead of racing.
    if (const auto threads = running_threads(); threads && *threads > 1) {
        return std::unexpected(ContextError(fmt::format(
            "The configuration must be loaded before other threads start ({} are running)",
            *threads)));
    }
    ProcessEnvironment env;
    return load(env);
}

std::expected<Config, ContextError> Config::load(Environment& env) {
    // Neither merge overrides, so the process environment wins over both files and the home file
    // over the working directory's. A missing or unreadable file is not a configuration error.
    if (const auto home = env.home_dir()) {
        const auto file = home_env_file(*home);
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) (void)merge_dotenv_file(env, file);
    }
    if (const auto cwd = env.current_dir()) {
        if (const auto file = find_dotenv_upward(*cwd)) (void)merge_dotenv_file(env, *file);
    }
    return from_environment(env);
}

std::expected<Config, ContextError> Config::from_environment(const Environment& env) {
    Config config;
    config.models_config_path = default_models_config_path(env);

    if (auto host = read_var(env, "HOST")) config.host = std::move(*host);
    if (const auto port = read_var(env, "PORT")) {
        const auto parsed = parse_unsigned<std::uint16_t>(*port);
        if (!parsed) return std::unexpected(number_error("PORT", parsed.error()));
        config.port = *parsed;
    }
    for (const auto& vars : PROVIDER_ENV_VARS) {
        config.set_provider_keys(vars.provider,
                                 load_api_keys(env, vars.single_key_var, vars.key_list_var));
    }
    if (auto path = read_var(env, "MODELS_CONFIG_PATH")) {
        config.models_config_path = std::move(*path);
    }
    config.mcp_config_path = read_var(env, "MCP_CONFIG_PATH");
    if (const auto strategy = read_var(env, "ROUTING_STRATEGY")) {
        if (text::iequals(*strategy, "cheapest")) {
            config.routing_strategy = RoutingStrategy::Cheapest;
        } else if (text::iequals(*strategy, "best")) {
            config.routing_strategy = RoutingStrategy::Best;
        } else {
            return std::unexpected(
                ContextError(fmt::format("Invalid routing strategy: {}", *strategy)));
        }
    }
    if (const auto rps = read_var(env, "RATE_LIMIT_RPS")) {
        const auto parsed = parse_double(*rps);
        if (!parsed) return std::unexpected(number_error("RATE_LIMIT_RPS", parsed.error()));
        config.rate_limit_rps = *parsed;
    }
    if (const auto burst = read_var(env, "RATE_LIMIT_BURST")) {
        const auto parsed = parse_unsigned<std::uint32_t>(*burst);
        if (!parsed) return std::unexpected(number_error("RATE_LIMIT_BURST", parsed.error()));
        config.rate_limit_burst = *parsed;
    }
    if (const auto origins = read_var(env, "CORS_ORIGINS")) {
        config.cors_origins = split_trimmed(*origins, /*keep_empty=*/true);
    }
    config.admin_token = read_non_empty(env, "ADMIN_TOKEN");
    config.nimbra_secret = read_non_empty(env, "NIMBRA_SECRET");
    config.nimbra_auth_url = read_non_empty(env, "NIMBRA_AUTH_URL");
    return config;
}

std::vector<std::string> Config::load_api_keys(std::string_view single_key_var,
                                               std::string_view key_list_var) {
    return load_api_keys(ProcessEnvironment{}, single_key_var, key_list_var);
}

std::vector<std::string> Config::load_api_keys(const Environment& env,
                                               std::string_view single_key_var,
                                               std::string_view key_list_var) {
    auto value = read_var(env, key_list_var);
    if (!value) value = read_var(env, single_key_var);
    return value ? split_trimmed(*value, /*keep_empty=*/false) : std::vector<std::string>{};
}

std::vector<std::string_view> Config::configured_providers() const {
    std::vector<std::string_view> names;
    for (const auto& vars : PROVIDER_ENV_VARS) {
        if (!(this->*key_list_of(vars.provider)).empty()) names.push_back(vars.provider);
    }
    return names;
}

std::span<const std::string> Config::get_provider_keys(std::string_view provider) const {
    if (const auto member = key_list_of(provider)) return this->*member;
    return {};
}

void Config::set_provider_keys(std::string_view provider, std::vector<std::string> keys) {
    if (const auto member = key_list_of(provider)) this->*member = std::move(keys);
}

}  // namespace trevalo::config

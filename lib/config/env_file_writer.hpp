#pragma once

// The rewrite of the home .env file when provider keys change. The writer owns only the four
// key-list lines (OPENAI_API_KEYS, ...); every other line is kept byte for byte.

#include "config/config.hpp"
#include "config/error.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace trevalo::config {

struct ManagedEnvLine {
    std::string_view name;
    // The text after "NAME=", already in .env syntax; empty when the provider has no keys.
    std::string encoded_value;
};

// The new file text. A line whose trimmed text starts with "NAME=" of a managed name is replaced
// by "NAME=VALUE" (or dropped when the value is empty); every other line is kept as it was. Names
// with a value that no line held are appended in the given order. Every line ends with "\n".
std::string rewrite_env_text(std::string_view current, std::span<const ManagedEnvLine> managed);

// The managed lines of a configuration, in PROVIDER_ENV_VARS order: the keys joined with ",",
// quoted only when the .env reader would not read them back unchanged. Fails for a key holding a
// NUL byte, which no .env file or environment can carry.
std::expected<std::vector<ManagedEnvLine>, ContextError> managed_env_lines(const Config& config);

// Rewrites `target` from the configuration's key lists. The file is replaced whole (temporary
// file, flush, rename), so a failure leaves the previous file as it was; it always ends up with
// mode 0600, and missing directories are created with mode 0700.
std::expected<void, ContextError> write_env_file(const Config& config,
                                                 const std::filesystem::path& target);

}  // namespace trevalo::config

#pragma once

// The models file: a YAML catalogue of models and their upstream backends.
//
//   models:
//     "gpt-4o":
//       display_name: "GPT-4o"
//       tier: premium                # or regular (the default)
//       capabilities: ["chat"]       # optional, default empty
//       context_window: 128000       # optional, default 0
//       backends:
//         - provider: "openai"
//           model_id: "gpt-4o"
//           priority: 1
//           input_cost: 2.5          # US dollars per million tokens
//           output_cost: 10.0
//
// Reading refuses a known key given twice in one mapping, an out-of-range or fractional integer,
// a value of the wrong kind, and more or fewer than one document; unknown keys are ignored; a
// model id given twice keeps its later entry. Errors name the key path and the line and column.

#include "config/error.hpp"
#include "registry/types.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace trevalo::registry {

// Reads and parses the file; logs "Loaded {} models from {}". Errors: "Failed to read config
// file: {path}" or "Failed to parse config file: {path}", with the reason as cause.
std::expected<ModelsConfig, config::ContextError> load_models_config(
    const std::filesystem::path& path);

// Writes every model, all keys in declared order, and logs "Saved {} models to {}". The file is
// replaced whole (temporary file, flush, rename) and keeps its mode; no directory is created.
// Errors: "Failed to serialize models config to YAML" or "Failed to write models config to:
// {path}".
std::expected<void, config::ContextError> save_models_config(const std::filesystem::path& path,
                                                             const ModelMap& models);
std::expected<void, config::ContextError> save_models_config(const std::filesystem::path& path,
                                                             const ModelsConfig& config);

// The text forms behind the two operations. The parse error reads
// "{key path}: {problem} at line {l} column {c}".
std::expected<ModelsConfig, std::string> parse_models_yaml(std::string_view text);
std::expected<std::string, std::string> emit_models_yaml(const ModelMap& models);

}  // namespace trevalo::registry

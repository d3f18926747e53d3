#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevalo::registry {

enum class ModelTier { Premium, Regular };

// "Premium" or "Regular".
std::string_view display_name(ModelTier tier) noexcept;
// "premium" or "regular": the models file's word, and the lower-cased display name the admin
// listings report.
std::string_view to_string(ModelTier tier) noexcept;
// The exact file word; none for any other text, "Premium" included.
std::optional<ModelTier> parse_model_tier(std::string_view word) noexcept;

// One upstream backend of a model. In the models file `provider` is a provider name ("openai");
// in the registry's active models it is the name of a provider instance ("openai-1").
struct Backend {
    std::string provider{};
    std::string model_id{};
    std::uint32_t priority = 0;
    double input_cost = 0.0;   // US dollars per million input tokens
    double output_cost = 0.0;  // US dollars per million output tokens

    bool operator==(const Backend&) const = default;
};

// One model of the models file.
struct ModelConfig {
    std::string display_name{};
    ModelTier tier = ModelTier::Regular;
    std::vector<std::string> capabilities{};
    std::uint32_t context_window = 0;
    std::vector<Backend> backends{};

    bool operator==(const ModelConfig&) const = default;
};

// Models by id. Sorted by id, so every walk over one map (listings, the saved file, routing
// tie-breaks) sees the same order for as long as the map lives.
using ModelMap = std::map<std::string, ModelConfig, std::less<>>;

// The root of the models file.
struct ModelsConfig {
    ModelMap models{};

    bool operator==(const ModelsConfig&) const = default;
};

// An active model, its backends resolved to provider instances (never empty).
struct InternalModelInfo {
    std::string id{};
    std::string display_name{};
    std::vector<std::string> capabilities{};
    std::vector<Backend> backends{};
    std::uint32_t context_window = 0;
    ModelTier tier = ModelTier::Regular;

    bool has_capability(std::string_view word) const {
        return std::ranges::find(capabilities, word) != capabilities.end();
    }

    bool operator==(const InternalModelInfo&) const = default;
};

// The listing form of an active model, without backends.
struct ModelInfo {
    std::string id{};
    std::string display_name{};
    std::vector<std::string> capabilities{};
    std::uint32_t context_window = 0;
    ModelTier tier = ModelTier::Regular;

    bool operator==(const ModelInfo&) const = default;
};

}  // namespace trevalo::registry

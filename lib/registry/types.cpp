/*
 * Converts a model tier to its display and file spellings and back; parse_model_tier accepts
 * exactly the words to_string yields, so a saved tier reads back unchanged.
 */
#include "registry/types.hpp"

namespace trevalo::registry {

std::string_view display_name(ModelTier tier) noexcept {
    return tier == ModelTier::Premium ? "Premium" : "Regular";
}

std::string_view to_string(ModelTier tier) noexcept {
    return tier == ModelTier::Premium ? "premium" : "regular";
}

std::optional<ModelTier> parse_model_tier(std::string_view word) noexcept {
    if (word == "premium") return ModelTier::Premium;
    if (word == "regular") return ModelTier::Regular;
    return std::nullopt;
}

}  // namespace trevalo::registry

/*
 * Answers the admin model methods from two separate sources: the list method reads the loaded
 * registry, while the others work on the configured model map. Parameters are parsed before a lock
 * is taken; the lookup and the change then happen inside one locked callback, so no other edit can
 * fall between them. Add, update and delete change the map in memory only, and a separate save
 * writes it to the models file. Nothing here touches the registry, so an edit does not show in the
 * list method by itself.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "api/admin/methods.hpp"
#include "json/value.hpp"
#include "registry/loader.hpp"
#include "rpc/params.hpp"

namespace trevalo::api::admin {

namespace {

using rpc::RpcError;
using rpc::RpcResult;

// Used when `context_window` is missing or cannot be read as a 32-bit count; such a value is
// replaced, not refused.
constexpr std::uint32_t kDefaultContextWindow = 128000;
constexpr std::uint32_t kDefaultPriority = 1;

// Costs pass through number_or_null because JSON has no form for NaN or infinity.
nlohmann::json backend_json(const registry::Backend& backend) {
    return nlohmann::json{
        {"input_cost", json::number_or_null(backend.input_cost)},
        {"model_id", backend.model_id},
        {"output_cost", json::number_or_null(backend.output_cost)},
        {"priority", backend.priority},
        {"provider", backend.provider},
    };
}

// The JSON form shared by configured and active models.
nlohmann::json model_json(std::string_view id, std::string_view display_name,
                          registry::ModelTier tier, std::span<const std::string> capabilities,
                          std::uint32_t context_window,
                          std::span<const registry::Backend> backends) {
    // Made an array explicitly: a default json value is null, so a model without backends would
    // otherwise show null instead of [].
    nlohmann::json backend_list = nlohmann::json::array();
    for (const auto& backend : backends) backend_list.push_back(backend_json(backend));
    return nlohmann::json{
        {"backends", std::move(backend_list)},
        {"capabilities", capabilities},
        {"context_window", context_window},
        {"display_name", display_name},
        {"id", id},
        {"tier", registry::to_string(tier)},
    };
}

// A backend item, or nothing when it is not an object with text `provider` and `model_id`.
std::optional<registry::Backend> parse_backend(const nlohmann::json& item) {
    const rpc::Params fields(item);
    auto provider = fields.text("provider");
    auto model_id = fields.text("model_id");
    if (!provider || !model_id) return std::nullopt;
    // Only the two names can reject an item. {"provider": "a", "model_id": "b"} alone gives
    // priority 1 and both costs 0.0, and an unreadable priority or cost falls back in the same
    // way.
    return registry::Backend{
        .provider = std::move(*provider),
        .model_id = std::move(*model_id),
        .priority = fields.count_u32("priority").value_or(kDefaultPriority),
        .input_cost = fields.number("input_cost").value_or(0.0),
        .output_cost = fields.number("output_cost").value_or(0.0),
    };
}

std::expected<std::string, RpcError> required_id(const nlohmann::json& params) {
    auto id = rpc::Params(params).text("id");
    if (!id) return std::unexpected(RpcError::invalid_params("'id' parameter required"));
    return std::move(*id);
}

// An unknown id is reported as InvalidParams, the same error kind as a missing parameter, so only
// the message tells them apart.
RpcError not_found(std::string_view id) {
    return RpcError::invalid_params(fmt::format("Model '{}' not found", id));
}

// The common answer of add, update and delete. It consumes the id, so callers build any error text
// that names it first.
nlohmann::json edited(std::string id) {
    return nlohmann::json{{"id", std::move(id)}, {"success", true}};
}

}  // namespace

// The id comes in beside the model because it is the map's key.
nlohmann::json model_config_to_json(std::string_view id, const registry::ModelConfig& model) {
    return model_json(id, model.display_name, model.tier, model.capabilities, model.context_window,
                      model.backends);
}

// Does not read `id`; add and update fetch that themselves beforehand. There are two refusals, a
// missing display name and no usable backend, checked in that order, so params lacking both report
// the name.
std::expected<registry::ModelConfig, RpcError> parse_model_config(const nlohmann::json& params) {
    const rpc::Params p(params);
    auto display_name = p.text("display_name");
    if (!display_name) return std::unexpected(RpcError::invalid_params("'display_name' required"));

    registry::ModelConfig model;
    model.display_name = std::move(*display_name);
    // An empty optional compares unequal to the literal, so a missing tier becomes Regular, as
    // does any other spelling, "Premium" included.
    model.tier =
        p.text("tier") == "premium" ? registry::ModelTier::Premium : registry::ModelTier::Regular;
    // A value that is not an array is ignored, and items that are not strings are dropped: ["x",
    // 3, "y"] is stored as ["x", "y"].
    if (const auto* capabilities = p.get("capabilities");
        capabilities && capabilities->is_array()) {
        for (const auto& item : *capabilities) {
            if (item.is_string()) model.capabilities.push_back(item.get<std::string>());
        }
    }
    model.context_window = p.count_u32("context_window").value_or(kDefaultContextWindow);
    if (const auto* backends = p.get("backends"); backends && backends->is_array()) {
        for (const auto& item : *backends) {
            if (auto backend = parse_backend(item)) model.backends.push_back(std::move(*backend));
        }
    }
    // Tested after the filtering, so it covers a missing list, a value that is not an array, an
    // empty array and one whose items were all dropped. Two good items and one bad one pass with
    // two backends.
    if (model.backends.empty()) {
        return std::unexpected(RpcError::invalid_params("At least one backend is required"));
    }
    return model;
}

// The whole answer is built inside the callback, so the registry handle cannot be swapped between
// two models of one list.
RpcResult handle_models_list(const AppState& state) {
    return state.registry->read([](const registry::RegistryHandle& registry) {
        nlohmann::json models = nlohmann::json::array();
        for (const auto& [id, model] : registry->active_models()) {
            models.push_back(model_json(id, model.display_name, model.tier, model.capabilities,
                                        model.context_window, model.backends));
        }
        return nlohmann::json{{"models", std::move(models)}};
    });
}

// Shows the map with edits that have not been saved yet.
RpcResult handle_models_config(const AppState& state) {
    return state.models_config->read([](const registry::ModelMap& map) {
        nlohmann::json models = nlohmann::json::array();
        for (const auto& [id, model] : map) models.push_back(model_config_to_json(id, model));
        return nlohmann::json{{"models", std::move(models)}};
    });
}

RpcResult handle_models_get(const Locked<registry::ModelMap>& models,
                            const nlohmann::json& params) {
    const auto id = required_id(params);
    if (!id) return std::unexpected(id.error());
    // The return type is spelled out because the two branches return different types. The JSON is
    // built under the lock, since `found` points into the map.
    return models.read([&](const registry::ModelMap& map) -> RpcResult {
        const auto found = map.find(*id);
        if (found == map.end()) return std::unexpected(not_found(*id));
        return model_config_to_json(found->first, found->second);
    });
}

RpcResult handle_models_add(Locked<registry::ModelMap>& models, const nlohmann::json& params) {
    auto id = required_id(params);
    if (!id) return std::unexpected(id.error());
    auto model = parse_model_config(params);
    if (!model) return std::unexpected(model.error());
    // try_emplace tests and inserts in one step and leaves an existing entry untouched. The key is
    // copied from `*id`, not moved, because the messages below still need it.
    const bool inserted = models.write(
        [&](registry::ModelMap& map) { return map.try_emplace(*id, std::move(*model)).second; });
    if (!inserted) {
        return std::unexpected(
            RpcError::invalid_params(fmt::format("Model '{}' already exists", *id)));
    }
    return edited(std::move(*id));
}

RpcResult handle_models_update(Locked<registry::ModelMap>& models, const nlohmann::json& params) {
    auto id = required_id(params);
    if (!id) return std::unexpected(id.error());
    auto model = parse_model_config(params);
    if (!model) return std::unexpected(model.error());
    // Replaced whole: a field left out takes its default, not the stored value.
    const bool replaced = models.write([&](registry::ModelMap& map) {
        // Looked up with find so that an unknown id is refused, not created. The new model was
        // parsed before this, so bad params are reported even when the id is unknown too.
        const auto found = map.find(*id);
        if (found == map.end()) return false;
        found->second = std::move(*model);
        return true;
    });
    if (!replaced) return std::unexpected(not_found(*id));
    return edited(std::move(*id));
}

RpcResult handle_models_delete(Locked<registry::ModelMap>& models, const nlohmann::json& params) {
    auto id = required_id(params);
    if (!id) return std::unexpected(id.error());
    // The map holds an id at most once, so erase gives 1 or 0; deleting the same id twice answers
    // "not found" the second time.
    const bool erased = models.write([&](registry::ModelMap& map) { return map.erase(*id) > 0; });
    if (!erased) return std::unexpected(not_found(*id));
    return edited(std::move(*id));
}

RpcResult handle_models_save(const AppState& state) {
    // The read lock is held across the write, so no edit lands between what is written and
    // the count that is answered.
    return state.models_config->read([&](const registry::ModelMap& map) -> RpcResult {
        auto saved = registry::save_models_config(state.models_config_path, map);
        // A failed write leaves the map as it was, so the edits remain in memory and the save can
        // be repeated.
        if (!saved) {
            return std::unexpected(RpcError::internal_error(
                fmt::format("Failed to save config: {}", saved.error().message())));
        }
        return nlohmann::json{{"model_count", map.size()}, {"success", true}};
    });
}

}  // namespace trevalo::api::admin

#pragma once

// The model registry: which models of the models file can be served now, and through which
// provider instances. Built in one call and then only read, so any number of tasks share one
// registry through a RegistryHandle without locking; a change of provider keys builds a new one.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/environment.hpp"
#include "config/error.hpp"
#include "providers/provider.hpp"
#include "registry/types.hpp"

namespace trevalo::registry {

class Registry;
using RegistryHandle = std::shared_ptr<const Registry>;

// Active models by id. Sorted by id, so listings, the cheapest-model tie-break and the "auto"
// fallback of chat routing see one fixed order for the life of the registry.
using ActiveModelMap = std::map<std::string, InternalModelInfo, std::less<>>;

class Registry {
  public:
    Registry() = default;

    // Finds the models file (find_models_file), reads it and resolves it against `providers`.
    // Errors: "Failed to read config file: {path}" or "Failed to parse config file: {path}",
    // with the reason as cause.
    static std::expected<RegistryHandle, config::ContextError> load(
        std::string_view path, const providers::ProviderMap& providers);
    static std::expected<RegistryHandle, config::ContextError> load(
        std::string_view path, const providers::ProviderMap& providers,
        const config::Environment& env);

    // A model becomes active when one of its backends names a provider that has instances in
    // `providers` ("openai" matches "openai" and "openai-0", "openai-1", ...); each such backend
    // is copied once per matching instance, with the instance name as its provider. Models
    // without any match are left inactive but stay among the configured models.
    static Registry from_config(ModelsConfig config, const providers::ProviderMap& providers);

    // The active model of exactly this id (letter case counts), or null.
    const InternalModelInfo* get_model(std::string_view id) const;
    // Every active model in id order.
    std::vector<ModelInfo> list_models() const;
    // The active model whose cheapest backend (input + output cost) is lowest, of `tier` when
    // given; the first in id order wins a tie. Null when no model qualifies.
    const InternalModelInfo* get_cheapest_model(std::optional<ModelTier> tier = std::nullopt) const;

    const ActiveModelMap& active_models() const noexcept { return active_models_; }
    // Every model of the models file as read, active or not.
    const ModelMap& configured_models() const noexcept { return configured_models_; }

  private:
    ActiveModelMap active_models_;
    ModelMap configured_models_;
};

// Where the models file named by `path` (the configured text) is read from: an absolute path as
// it is; else the path itself when something exists there; else the first existing one of
// `path`, "config/" + path, "../" + path and $XDG_CONFIG_HOME/trevalo/path (an absolute
// XDG_CONFIG_HOME only, otherwise ~/.config/trevalo/path, skipped without a home directory);
// else the path itself, whose reading then fails. Relative candidates are checked against the
// environment's working directory and returned relative, as they will be opened.
std::filesystem::path find_models_file(std::string_view path, const config::Environment& env);

}  // namespace trevalo::registry

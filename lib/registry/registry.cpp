/*
 * Finds the models file, resolves its models against the provider instances at hand and answers
 * lookups over the result. Registry::load picks a path with find_models_file, has
 * load_models_config read it and passes the config to from_config. That step fills two maps: the
 * models with at least one matching instance, and the full catalogue as configured. The lookups
 * read the first map and change nothing. get_model and get_cheapest_model return pointers into it,
 * which are valid only while the registry lives, so a caller must hold its handle as long as it
 * uses them.
 */
#include "registry/registry.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include "diag/log.hpp"
#include "registry/loader.hpp"
#include "registry/log_target.hpp"

namespace trevalo::registry {
namespace {

// A status query that follows symbolic links; any failure counts as "nothing there".
bool exists_at(const std::filesystem::path& candidate, const config::Environment& env) {
    std::error_code ec;
    // A relative path is tested under the environment's directory. Only when the environment has
    // none does the process's own working directory decide.
    if (candidate.is_relative()) {
        if (const auto cwd = env.current_dir()) {
            return std::filesystem::exists(*cwd / candidate, ec);
        }
    }
    return std::filesystem::exists(candidate, ec);
}

std::optional<std::filesystem::path> user_config_dir(const config::Environment& env) {
    // An empty or relative value fails the slash test and falls through to the home directory.
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
        return std::filesystem::path(std::move(*xdg));
    }
    if (auto home = env.home_dir()) return *home / ".config";
    return std::nullopt;
}

// The instance "openai-1" serves the provider "openai"; a name without "-" is the provider.
std::string_view provider_of_instance(std::string_view instance) {
    // The cut is at the first dash: "openai-1" gives "openai". Without a dash, find returns npos
    // and substr keeps the whole name.
    return instance.substr(0, instance.find('-'));
}

std::vector<Backend> resolve_backends(const std::vector<Backend>& backends,
                                      const providers::ProviderMap& providers) {
    std::vector<Backend> resolved;
    // The result follows the file's backend order and, within one backend, the order of the
    // provider map. One "openai" backend with instances "openai-0" and "openai-1" becomes two
    // entries that differ only in provider. Backends without an instance add nothing, so the
    // result may be empty.
    for (const auto& backend : backends) {
        for (const auto& [instance, provider] : providers) {
            if (provider_of_instance(instance) == backend.provider) {
                Backend copy = backend;
                copy.provider = instance;
                resolved.push_back(std::move(copy));
            }
        }
    }
    return resolved;
}

// The lowest sum over the backends. Sums that are not numbers never win, so a model with no
// comparable sum costs the largest finite double.
double model_cost(const InternalModelInfo& model) {
    double cost = std::numeric_limits<double>::max();
    for (const auto& backend : model.backends) {
        const double sum = backend.input_cost + backend.output_cost;
        // A comparison with NaN is false and infinity is not below the starting value, so neither
        // changes the cost. Backends of 2.5 + 10.0 and 1.0 + 4.0 give 5.0.
        if (sum < cost) cost = sum;
    }
    return cost;
}

}  // namespace

std::filesystem::path find_models_file(std::string_view path, const config::Environment& env) {
    const std::filesystem::path given(path);
    if (path.starts_with('/') || exists_at(given, env)) return given;
    // `given` is relative from here on, which the joins rely on: appending an absolute path would
    // discard the directory before it.
    std::vector<std::filesystem::path> candidates{given, "config" / given, ".." / given};
    if (const auto dir = user_config_dir(env)) candidates.push_back(*dir / "trevalo" / given);
    for (auto& candidate : candidates) {
        if (exists_at(candidate, env)) return std::move(candidate);
    }
    return given;
}

std::expected<RegistryHandle, config::ContextError> Registry::load(
    std::string_view path, const providers::ProviderMap& providers) {
    // Lives only for this call, which is enough: the environment serves the path search and the
    // registry keeps no reference to it.
    const config::ProcessEnvironment env;
    return load(path, providers, env);
}

std::expected<RegistryHandle, config::ContextError> Registry::load(
    std::string_view path, const providers::ProviderMap& providers,
    const config::Environment& env) {
    auto config = load_models_config(find_models_file(path, env));
    if (!config) return std::unexpected(std::move(config.error()));
    return std::make_shared<const Registry>(from_config(std::move(*config), providers));
}

Registry Registry::from_config(ModelsConfig config, const providers::ProviderMap& providers) {
    Registry registry;
    for (const auto& [id, model] : config.models) {
        auto backends = resolve_backends(model.backends, providers);
        // Keeps the rule that an active model has at least one backend, so users of the active map
        // need not handle an empty list.
        if (backends.empty()) {
            TREVALO_LOG_DEBUG(kLogTarget, "Skipping model {} - no available backends", id);
            continue;
        }
        // The fields are copied because the configured model is kept as well; only the freshly
        // resolved backends are moved. Designated initializers must follow the declaration order
        // of InternalModelInfo.
        registry.active_models_.emplace(id, InternalModelInfo{
                                                .id = id,
                                                .display_name = model.display_name,
                                                .capabilities = model.capabilities,
                                                .backends = std::move(backends),
                                                .context_window = model.context_window,
                                                .tier = model.tier,
                                            });
    }
    // Moved only after the loop, which still walks this map and copies from it.
    registry.configured_models_ = std::move(config.models);
    return registry;
}

const InternalModelInfo* Registry::get_model(std::string_view id) const {
    // The map's transparent comparator allows a search by string_view without building a
    // std::string.
    const auto it = active_models_.find(id);
    return it == active_models_.end() ? nullptr : &it->second;
}

std::vector<ModelInfo> Registry::list_models() const {
    std::vector<ModelInfo> models;
    models.reserve(active_models_.size());
    for (const auto& [id, model] : active_models_) {
        // The entries are copies, so the list may outlive the registry.
        models.push_back(ModelInfo{
            .id = model.id,
            .display_name = model.display_name,
            .capabilities = model.capabilities,
            .context_window = model.context_window,
            .tier = model.tier,
        });
    }
    return models;
}

const InternalModelInfo* Registry::get_cheapest_model(std::optional<ModelTier> tier) const {
    const InternalModelInfo* pick = nullptr;
    double pick_cost = 0.0;
    for (const auto& [id, model] : active_models_) {
        if (tier && model.tier != *tier) continue;
        const double cost = model_cost(model);
        // The null test admits the first candidate whatever its cost, as pick_cost means nothing
        // until then. The strict comparison keeps the earlier id on a tie: costs of 5.0 for "a"
        // and 5.0 for "b" pick "a".
        if (pick == nullptr || cost < pick_cost) {
            pick = &model;
            pick_cost = cost;
        }
    }
    return pick;
}

}  // namespace trevalo::registry

/*
 * Resolves the model name of a chat request and sends the request on. choose_model turns the name
 * into a registry id and a way of picking; choose_route looks that id up, picks one backend, finds
 * its instance and only then rewrites the request's model. route, chat and chat_stream all go
 * through choose_route, so they route alike. route works on a copy and calls no provider, while
 * the other two rewrite the caller's request and hand it over. The registry and the provider map
 * are only read.
 */
#include "service/chat.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "service/candidates.hpp"
#include "text/ascii.hpp"

namespace trevalo::service {
namespace {

using config::RoutingStrategy;
using providers::ProviderError;
using registry::InternalModelInfo;
using registry::ModelTier;

// ByCost leads to cheapest_backend and ByPriority to preferred_backend. It ranks the backends
// within one model and has no say in which model is taken.
enum class Pick { ByCost, ByPriority };

struct Choice {
    std::string model;
    Pick pick;
};

// Strategies other than Best all pick by cost, and so would a new enumerator until it gets a case
// here.
Pick pick_for(RoutingStrategy strategy) {
    return strategy == RoutingStrategy::Best ? Pick::ByPriority : Pick::ByCost;
}

// With no model found, the alias itself goes on as the id, so the lookup in choose_route fails
// with the client's own spelling unless a model bears that name.
std::string id_or(const InternalModelInfo* model, const std::string& fallback) {
    return model != nullptr ? model->id : fallback;
}

// Which model name the request asks for, and how its backend is picked.
Choice choose_model(const registry::Registry& registry, const std::string& requested,
                    RoutingStrategy strategy) {
    // The alias words are plain ASCII, so ASCII lower-casing recognises them in any letter case.
    const std::string word = text::ascii_lowercase(requested);
    if (word == "autocheapest") {
        return {id_or(registry.get_cheapest_model(), requested), Pick::ByCost};
    }
    if (word == "autobest") {
        const auto* model = registry.get_cheapest_model(ModelTier::Premium);
        // Without a premium model the search is repeated with no tier given; the backend is still
        // picked by priority.
        if (model == nullptr) model = registry.get_cheapest_model();
        return {id_or(model, requested), Pick::ByPriority};
    }
    if (word == "auto") {
        const auto* model = strategy == RoutingStrategy::Best
                                ? registry.get_cheapest_model(ModelTier::Premium)
                                : registry.get_cheapest_model();
        // Reached when the call above finds nothing, for example under Best with no premium model.
        // The first entry of the active models is then taken, whatever its price.
        if (model == nullptr && !registry.active_models().empty()) {
            model = &registry.active_models().begin()->second;
        }
        return {id_or(model, requested), pick_for(strategy)};
    }
    // Not an alias: the name goes on in its original letter case, as the lowered copy served only
    // the comparisons.
    return {requested, pick_for(strategy)};
}

// Called once get_model has found nothing. A name absent from the configured models gets one
// message; a configured one gets another that lists the providers it could run on.
ProviderError model_not_found(const registry::Registry& registry, const std::string& model) {
    const auto configured = registry.configured_models().find(model);
    if (configured == registry.configured_models().end()) {
        return ProviderError::ModelNotFound{fmt::format(
            "Model '{}' is not configured. Check the Models tab for available models.", model)};
    }
    std::string providers;
    for (const auto& backend : configured->second.backends) {
        // The separator goes before each name but the first, so backends at "openai" and
        // "openrouter" give "openai, openrouter".
        if (!providers.empty()) providers += ", ";
        providers += backend.provider;
    }
    return ProviderError::ModelNotFound{
        fmt::format("Model '{}' requires a connected provider ({}). Add your API key in the "
                    "Providers tab to use this model.",
                    model, providers)};
}

// Routes a request for `model`: on success `model` becomes the backend's upstream model id and
// the route keeps the name as the client sent it; on failure `model` is left as it was.
std::expected<Route, ProviderError> choose_route(const registry::Registry& registry,
                                                 const providers::ProviderMap& instances,
                                                 std::string& model, RoutingStrategy strategy) {
    const auto choice = choose_model(registry, model, strategy);
    const auto* chosen = registry.get_model(choice.model);
    if (chosen == nullptr) return std::unexpected(model_not_found(registry, choice.model));
    // Both pickers below require a non-empty list, so this check must stay ahead of them.
    if (chosen->backends.empty()) {
        return std::unexpected(
            ProviderError::Other{fmt::format("No available backend for model: {}", choice.model)});
    }
    const auto& backend = choice.pick == Pick::ByCost ? cheapest_backend(chosen->backends)
                                                      : preferred_backend(chosen->backends);
    const auto instance = instances.find(backend.provider);
    if (instance == instances.end()) {
        return std::unexpected(
            ProviderError::Other{fmt::format("Provider not found: {}", backend.provider)});
    }
    // Comes after every check that can fail, which keeps `model` untouched on failure. If "auto"
    // leads to a backend with model_id "m-1", `model` becomes "m-1" and original_model "auto".
    std::string original_model = std::exchange(model, backend.model_id);
    return Route{
        .provider = instance->second,
        .backend = backend,
        .original_model = std::move(original_model),
    };
}

}  // namespace

ChatService::ChatService(registry::RegistryHandle registry, providers::ProviderMap providers)
    : registry_(std::move(registry)), providers_(std::move(providers)) {}

std::expected<RouteResult, ProviderError> ChatService::route(const providers::ChatRequest& request,
                                                             RoutingStrategy strategy) const {
    // choose_route writes to the model name, and the caller's request is const.
    providers::ChatRequest routed = request;
    auto route = choose_route(*registry_, providers_, routed.model, strategy);
    if (!route) return std::unexpected(std::move(route.error()));
    return RouteResult{std::move(*route), std::move(routed)};
}

boost::asio::awaitable<std::expected<ChatAnswer, ProviderError>> ChatService::chat(
    providers::ChatRequest&& request, RoutingStrategy strategy) const {
    auto route = choose_route(*registry_, providers_, request.model, strategy);
    if (!route) co_return std::unexpected(std::move(route.error()));
    // The route owns a provider handle and a copy of the backend, so it stays usable for the
    // answer after the request has been moved away.
    auto response = co_await route->provider->chat(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return ChatAnswer{.response = std::move(*response), .route = std::move(*route)};
}

// Follows the same path as chat but completes as soon as the instance hands back a receiver, so
// chunks can be read after this coroutine has ended.
boost::asio::awaitable<std::expected<ChatStream, ProviderError>> ChatService::chat_stream(
    providers::ChatRequest&& request, RoutingStrategy strategy) const {
    auto route = choose_route(*registry_, providers_, request.model, strategy);
    if (!route) co_return std::unexpected(std::move(route.error()));
    auto receiver = co_await route->provider->chat_stream(std::move(request));
    if (!receiver) co_return std::unexpected(std::move(receiver.error()));
    co_return ChatStream{.receiver = std::move(*receiver), .route = std::move(*route)};
}

}  // namespace trevalo::service

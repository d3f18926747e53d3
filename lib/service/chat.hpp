#pragma once

// Chat routing: a requested model name (a registry id or one of the aliases "auto", "autobest"
// and "autocheapest") becomes one active model, one of its backends and the provider instance
// behind it. Chat makes exactly one provider call: no retry, no fallback.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "registry/registry.hpp"

namespace trevalo::service {

// Where a chat request goes.
struct Route {
    std::shared_ptr<const providers::ProviderInstance> provider;
    // Its `provider` is the instance name.
    registry::Backend backend;
    // The model name exactly as the client sent it, an alias included.
    std::string original_model;
};

struct RouteResult : Route {
    // The client's request with `model` set to the backend's upstream model id.
    providers::ChatRequest request;
};

// The answers of chat and chat_stream carry the route alone: the request went on to the
// provider, so that a large one is held once and not while its answer is awaited.
struct ChatAnswer {
    providers::ChatResponse response;
    Route route;
};

struct ChatStream {
    providers::ChunkReceiver receiver;
    Route route;
};

// A plain value: copying it copies the registry handle and the map of instance handles. The
// registry must have been resolved against this very map. Awaited operations use the service
// they were called on, which must outlive the call.
class ChatService {
  public:
    ChatService(registry::RegistryHandle registry, providers::ProviderMap providers);

    // Pure: no I/O, no lock, no log line. Failures are ModelNotFound ("Model '{}' requires a
    // connected provider ({}). ..." or "Model '{}' is not configured. ..."); Other for a model
    // without backends or a backend whose instance is missing, which a registry built against
    // this map never gives.
    std::expected<RouteResult, providers::ProviderError> route(
        const providers::ChatRequest& request, config::RoutingStrategy strategy) const;

    // Routes, then calls the instance's chat once with the routed request; its error is passed on
    // unchanged. The request is routed in place and moved on to the provider: the caller keeps it
    // until the call completes, as awaiting the call at once does.
    boost::asio::awaitable<std::expected<ChatAnswer, providers::ProviderError>> chat(
        providers::ChatRequest&& request, config::RoutingStrategy strategy) const;
    // Routes, then starts the instance's stream once. Later failures arrive inside the stream.
    // The request as for chat().
    boost::asio::awaitable<std::expected<ChatStream, providers::ProviderError>> chat_stream(
        providers::ChatRequest&& request, config::RoutingStrategy strategy) const;

    const registry::RegistryHandle& registry() const noexcept { return registry_; }
    const providers::ProviderMap& providers() const noexcept { return providers_; }

  private:
    registry::RegistryHandle registry_;
    providers::ProviderMap providers_;
};

}  // namespace trevalo::service

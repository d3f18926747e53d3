#pragma once

// Embeddings: the cheapest backend of a known model answers alone; any other model goes to the
// instances "openai" and then "openrouter", unchanged.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "registry/registry.hpp"

namespace trevalo::service {

// A plain value like ChatService; the service must outlive an awaited call.
class EmbeddingService {
  public:
    EmbeddingService(registry::RegistryHandle registry, providers::ProviderMap providers);

    // A known model's cheapest backend is called once and its outcome returned as it is. The
    // fallback instances are tried in turn (failures logged); when none answers:
    // Other "No embedding provider available".
    boost::asio::awaitable<std::expected<providers::EmbeddingResponse, providers::ProviderError>>
    create_embeddings(providers::EmbeddingRequest request) const;

    const registry::RegistryHandle& registry() const noexcept { return registry_; }
    const providers::ProviderMap& providers() const noexcept { return providers_; }

  private:
    registry::RegistryHandle registry_;
    providers::ProviderMap providers_;
};

}  // namespace trevalo::service

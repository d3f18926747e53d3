#pragma once

// Transcription with failover: the backends of an "stt" model are tried cheapest first until
// one instance answers.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "registry/registry.hpp"

namespace trevalo::service {

// A plain value like ChatService; the service must outlive an awaited call.
class SttService {
  public:
    SttService(providers::ProviderMap providers, registry::RegistryHandle registry);

    // Every attempt shares the request's audio bytes. Own failures (Other): "Model {} does not
    // support STT", "No STT provider available for model {}"; single backend failures are only
    // logged.
    boost::asio::awaitable<std::expected<providers::SttResponse, providers::ProviderError>>
    create_transcription(providers::SttRequest request) const;

    const providers::ProviderMap& providers() const noexcept { return providers_; }
    const registry::RegistryHandle& registry() const noexcept { return registry_; }

  private:
    providers::ProviderMap providers_;
    registry::RegistryHandle registry_;
};

}  // namespace trevalo::service

#pragma once

// Speech synthesis with failover: the backends of a "tts" model are tried by priority until one
// instance accepts the request.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "registry/registry.hpp"

namespace trevalo::service {

// A plain value like ChatService; the service must outlive an awaited call.
class TtsService {
  public:
    TtsService(providers::ProviderMap providers, registry::RegistryHandle registry);

    // The speech stream of the first instance whose upstream accepted the request. A stream that
    // breaks off later is the caller's to handle: no other backend is tried then. Own failures
    // (Other): "Model {} does not support TTS", "No TTS provider available for model {}";
    // single backend failures are only logged.
    boost::asio::awaitable<
        std::expected<std::unique_ptr<providers::SpeechStream>, providers::ProviderError>>
    create_speech(providers::TtsRequest request) const;

    const providers::ProviderMap& providers() const noexcept { return providers_; }
    const registry::RegistryHandle& registry() const noexcept { return registry_; }

  private:
    providers::ProviderMap providers_;
    registry::RegistryHandle registry_;
};

}  // namespace trevalo::service

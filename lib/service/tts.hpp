#pragma once

// Speech synthesis with failover: the backends of a "tts" model are tried by priority until one
// instance accepts the request.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "openai/provider.hpp"
#include "providers/types.hpp"
#include "registry/registry.hpp"

namespace trevalo::service {

// A plain value like ChatService; the service must outlive an awaited call.
class TtsService {
  public:
    TtsService(openai::ProviderMap providers, registry::RegistryHandle registry);

    // The speech stream of the first instance whose upstream accepted the request. A stream that
    // breaks off later is the caller's to handle: no other backend is tried then. Own failures
    // (Other): "Model {} does not support TTS", "No TTS provider available for model {}";
    // single backend failures are only logged.
    boost::asio::awaitable<
        std::expected<std::unique_ptr<openai::SpeechStream>, providers::ProviderError>>
    create_speech(providers::TtsRequest request) const;

    const openai::ProviderMap& providers() const noexcept { return providers_; }
    const registry::RegistryHandle& registry() const noexcept { return registry_; }

  private:
    openai::ProviderMap providers_;
    registry::RegistryHandle registry_;
};

}  // namespace trevalo::service

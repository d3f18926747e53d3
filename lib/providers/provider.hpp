#pragma once

// The interfaces of a provider instance and the map of instances that the services route over.
// Unlike the record headers this one needs Asio: the operations are coroutines, and a streamed
// answer arrives through a channel.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "providers/chunk_receiver.hpp"
#include "providers/types.hpp"

namespace trevalo::providers {

// One upstream account. Operations are const: an instance holds no state that a call changes,
// so any number of calls may run at once from any thread.
class Provider {
  public:
    virtual ~Provider() = default;

    // The instance name, also its key in the provider map.
    virtual std::string_view name() const = 0;
    // The request is moved from while the call runs: the caller keeps it until the call
    // completes, as awaiting the call at once does. Failures after the stream started arrive as
    // the channel's last chunk, not as an error.
    virtual boost::asio::awaitable<std::expected<ChunkReceiver, ProviderError>> chat_stream(
        ChatRequest&& request) const = 0;
    virtual boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(
        ChatRequest&& request) const = 0;
};

class EmbeddingProvider {
  public:
    virtual ~EmbeddingProvider() = default;

    virtual boost::asio::awaitable<std::expected<EmbeddingResponse, ProviderError>>
    create_embeddings(EmbeddingRequest request) const = 0;
};

// The audio of a speech answer, read block by block as the upstream delivers it. Dropping the
// stream closes the upstream answer. A consumer stops at the first error item.
class SpeechStream {
  public:
    virtual ~SpeechStream() = default;

    // The next item; nothing after the last block of a complete body.
    virtual boost::asio::awaitable<std::optional<SpeechItem>> next() = 0;
};

class TtsProvider {
  public:
    virtual ~TtsProvider() = default;

    // Completes once the upstream's status and headers have arrived.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<SpeechStream>, ProviderError>>
    create_speech(TtsRequest request) const = 0;
};

class SttProvider {
  public:
    virtual ~SttProvider() = default;

    virtual boost::asio::awaitable<std::expected<SttResponse, ProviderError>> create_transcription(
        SttRequest request) const = 0;
};

// Every provider instance offers all four interfaces, so one map handle reaches them all.
class ProviderInstance : public Provider,
                         public EmbeddingProvider,
                         public TtsProvider,
                         public SttProvider {};

// Instance name to shared instance. Sorted by name, so every walk of one map sees the same
// order (registry resolution, model listings and routing tie-breaks follow it).
using ProviderMap = std::map<std::string, std::shared_ptr<const ProviderInstance>, std::less<>>;

}  // namespace trevalo::providers

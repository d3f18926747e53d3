#pragma once

// The shared records, ProviderError and the interfaces of a provider instance. Code that only
// handles records can include the lighter record headers instead.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "providers/audio.hpp"
#include "providers/embeddings.hpp"
#include "providers/errors.hpp"
#include "providers/messages.hpp"
#include "providers/responses.hpp"
#include "providers/tools.hpp"

namespace trevalo::providers {

// Bounded channel of a streamed answer (the producer creates it with capacity 100). The
// detached producer task shares ownership of it.
using ChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        ChatResponseChunk)>;

// The consumer's end of a chunk channel. Dropping it closes the channel, so every later send
// of the producer fails at once instead of waiting for room that never comes.
class ChunkReceiver {
  public:
    explicit ChunkReceiver(std::shared_ptr<ChunkChannel> channel) noexcept
        : channel_(std::move(channel)) {}
    ChunkReceiver(ChunkReceiver&& other) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
            finished_ = other.finished_;
        }
        return *this;
    }
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver() { close(); }

    // The next chunk in the producer's order; nothing once the last chunk (the one with `done`)
    // has been taken, or when the channel failed.
    boost::asio::awaitable<std::optional<ChatResponseChunk>> receive();
    // A chunk that is ready now, without waiting; nothing when none is, or once the channel has
    // ended (receive() then reports the end). Not to be called while a receive() is waiting.
    std::optional<ChatResponseChunk> try_receive();

  private:
    // close() alone completes waiting receivers only: a producer already waiting for room would
    // wait for good (Boost 1.81). After close() no send can start waiting any more, so the
    // cancel() that follows completes every send still waiting, with no window between the two.
    void close() noexcept {
        if (!channel_) return;
        channel_->close();
        channel_->cancel();
    }

    std::shared_ptr<ChunkChannel> channel_;
    bool finished_ = false;
};

// One upstream account. Operations are const: an instance holds no state that a call changes,
// so any number of calls may run at once from any thread.
class Provider {
  public:
    virtual ~Provider() = default;

    // The instance name, also its key in the provider map.
    virtual std::string_view name() const = 0;
    // Failures after the stream started arrive as the channel's last chunk, not as an error.
    virtual boost::asio::awaitable<std::expected<ChunkReceiver, ProviderError>> chat_stream(
        ChatRequest request) const = 0;
    virtual boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(
        ChatRequest request) const = 0;
};

class EmbeddingProvider {
  public:
    virtual ~EmbeddingProvider() = default;

    virtual boost::asio::awaitable<std::expected<EmbeddingResponse, ProviderError>>
    create_embeddings(EmbeddingRequest request) const = 0;
};

// One item of a speech answer: a block of audio bytes, or the message of a failed read.
using SpeechItem = std::expected<SharedBytes, std::string>;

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

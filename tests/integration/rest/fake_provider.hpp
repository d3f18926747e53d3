#pragma once

// A provider instance that answers from a script and records what it was asked, for driving the
// REST handlers without an upstream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "openai/provider.hpp"
#include "providers/types.hpp"

namespace trevalo::api::testing {

namespace asio = boost::asio;

inline providers::ProviderError upstream_down(const std::string& name) {
    return providers::ProviderError::Api{"HTTP 503 Service Unavailable: " + name + " down"};
}

struct Script {
    std::expected<providers::ChatResponse, providers::ProviderError> chat =
        providers::ChatResponse{};

    // The chunks of a stream; with `pause_at`, the chunks from that position on (the end of the
    // script included) wait for release(). With `until_consumer_leaves`, the stream goes on
    // sending filler chunks after the script until the consumer has dropped its end. With
    // `close_after`, the channel is closed after the script, as by a producer that died.
    std::vector<providers::ChatResponseChunk> chunks{};
    std::optional<std::size_t> pause_at{};
    bool until_consumer_leaves = false;
    bool close_after = false;

    std::optional<providers::ProviderError> speech_failure{};
    std::vector<providers::SpeechItem> audio{};

    std::expected<providers::SttResponse, providers::ProviderError> transcription =
        providers::SttResponse{};
    std::expected<providers::EmbeddingResponse, providers::ProviderError> embeddings =
        providers::EmbeddingResponse{};
};

class ScriptedProvider final : public openai::ProviderInstance {
  public:
    ScriptedProvider(std::string name, Script script)
        : name_(std::move(name)), script_(std::move(script)) {}

    std::string_view name() const override { return name_; }

    asio::awaitable<std::expected<providers::ChatResponse, providers::ProviderError>> chat(
        providers::ChatRequest request) const override {
        record(std::move(request));
        co_return script_.chat;
    }

    asio::awaitable<std::expected<openai::ChunkReceiver, providers::ProviderError>> chat_stream(
        providers::ChatRequest request) const override {
        record(std::move(request));
        const auto executor = co_await asio::this_coro::executor;
        auto channel = std::make_shared<openai::ChunkChannel>(executor, 100);
        // The gate lives in the producer alone, so nothing tied to the server's io_context
        // outlives it.
        auto gate = std::make_shared<Gate>(executor, 1);
        {
            std::lock_guard lock(mutex_);
            release_ = gate;
            if (released_) gate->try_send(boost::system::error_code{});
        }
        asio::co_spawn(executor, produce(channel, std::move(gate), script_, consumer_gone_),
                       asio::detached);
        co_return openai::ChunkReceiver(channel);
    }

    asio::awaitable<std::expected<providers::EmbeddingResponse, providers::ProviderError>>
    create_embeddings(providers::EmbeddingRequest request) const override {
        {
            std::lock_guard lock(mutex_);
            embedding_requests_.push_back(std::move(request));
        }
        co_return script_.embeddings;
    }

    asio::awaitable<std::expected<std::unique_ptr<openai::SpeechStream>, providers::ProviderError>>
    create_speech(providers::TtsRequest request) const override {
        {
            std::lock_guard lock(mutex_);
            speech_requests_.push_back(std::move(request));
        }
        if (script_.speech_failure) co_return std::unexpected(*script_.speech_failure);
        co_return std::make_unique<Audio>(script_.audio);
    }

    asio::awaitable<std::expected<providers::SttResponse, providers::ProviderError>>
    create_transcription(providers::SttRequest request) const override {
        {
            std::lock_guard lock(mutex_);
            transcription_requests_.push_back(std::move(request));
        }
        co_return script_.transcription;
    }

    // Lets a paused stream go on.
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        if (auto gate = release_.lock()) gate->try_send(boost::system::error_code{});
    }

    // Becomes ready once the consumer of an `until_consumer_leaves` stream has dropped its end.
    std::shared_future<void> consumer_gone() const { return consumer_gone_->get_future(); }

    std::vector<providers::ChatRequest> chat_requests() const { return locked(chat_requests_); }
    std::vector<providers::TtsRequest> speech_requests() const { return locked(speech_requests_); }
    std::vector<providers::SttRequest> transcription_requests() const {
        return locked(transcription_requests_);
    }
    std::vector<providers::EmbeddingRequest> embedding_requests() const {
        return locked(embedding_requests_);
    }

  private:
    using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Signal {
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        std::once_flag once;
        std::shared_future<void> get_future() const { return future; }
        // Ready at the first consumer that leaves; later ones must not throw out of their task.
        void set() {
            std::call_once(once, [this] { promise.set_value(); });
        }
    };

    class Audio final : public openai::SpeechStream {
      public:
        explicit Audio(std::vector<providers::SpeechItem> items) : items_(std::move(items)) {}
        asio::awaitable<std::optional<providers::SpeechItem>> next() override {
            if (next_ == items_.size()) co_return std::nullopt;
            co_return items_[next_++];
        }

      private:
        std::vector<providers::SpeechItem> items_;
        std::size_t next_ = 0;
    };

    static asio::awaitable<void> produce(std::shared_ptr<openai::ChunkChannel> channel,
                                         std::shared_ptr<Gate> release, Script script,
                                         std::shared_ptr<Signal> consumer_gone) {
        for (std::size_t i = 0; i <= script.chunks.size(); ++i) {
            if (script.pause_at && *script.pause_at == i) {
                co_await release->async_receive(asio::as_tuple(asio::use_awaitable));
            }
            if (i == script.chunks.size()) break;
            auto chunk = script.chunks[i];
            auto [error] = co_await channel->async_send(
                boost::system::error_code{}, std::move(chunk), asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
        }
        // Closing drops what the channel still holds: a script pauses at its end to close after
        // the consumer took the rest.
        if (script.close_after) channel->close();
        if (!script.until_consumer_leaves) co_return;
        for (;;) {
            providers::ChatResponseChunk filler{.id = "filler", .content = "."};
            auto [error] =
                co_await channel->async_send(boost::system::error_code{}, std::move(filler),
                                             asio::as_tuple(asio::use_awaitable));
            if (error) break;
        }
        consumer_gone->set();
    }

    void record(providers::ChatRequest request) const {
        std::lock_guard lock(mutex_);
        chat_requests_.push_back(std::move(request));
    }

    template <typename T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }

    std::string name_;
    Script script_;
    std::shared_ptr<Signal> consumer_gone_ = std::make_shared<Signal>();
    mutable std::mutex mutex_;
    mutable std::weak_ptr<Gate> release_;
    mutable bool released_ = false;
    mutable std::vector<providers::ChatRequest> chat_requests_;
    mutable std::vector<providers::TtsRequest> speech_requests_;
    mutable std::vector<providers::SttRequest> transcription_requests_;
    mutable std::vector<providers::EmbeddingRequest> embedding_requests_;
};

}  // namespace trevalo::api::testing

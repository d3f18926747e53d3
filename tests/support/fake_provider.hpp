#pragma once

// A provider instance that answers from a script and records what it was asked, for driving the
// services and the REST handlers without an upstream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "providers/provider.hpp"
#include "providers/types.hpp"

namespace trevalo::testing {

// "API error: HTTP 503 Service Unavailable: {name} down", the failure the tests script most.
providers::ProviderError upstream_down(const std::string& name);

using Chunks = std::vector<providers::ChatResponseChunk>;
using Audio = std::vector<providers::SpeechItem>;

// One operation's scripted outcome: the same answer or error for every request, or one made
// from each request.
template <typename Request, typename Value>
class Reply {
  public:
    using Outcome = std::expected<Value, providers::ProviderError>;

    template <std::convertible_to<Outcome> Fixed>
    Reply(Fixed fixed)
        : make_([outcome = Outcome(std::move(fixed))](const Request&) { return outcome; }) {}

    template <std::invocable<const Request&> Make>
    Reply(Make make) : make_(std::move(make)) {}

    Outcome operator()(const Request& request) const { return make_(request); }

  private:
    std::function<Outcome(const Request&)> make_;
};

// What a fake answers, operation by operation. By default every operation answers with an empty
// record, and a stream sends nothing.
struct Script {
    Reply<providers::ChatRequest, providers::ChatResponse> chat = providers::ChatResponse{};

    // The chunks of a stream, or the error that refuses it before it starts. With `pause_at`,
    // the chunks from that position on (the end of the script included) wait for release().
    // With `until_consumer_leaves`, the stream goes on sending filler chunks after the script
    // until the consumer has dropped its end. With `close_after`, the channel is closed after
    // the script, as by a producer that died.
    Reply<providers::ChatRequest, Chunks> chat_stream = Chunks{};
    std::optional<std::size_t> pause_at{};
    bool until_consumer_leaves = false;
    bool close_after = false;

    // The items of a speech answer, or the error that refuses it.
    Reply<providers::TtsRequest, Audio> speech = Audio{};
    Reply<providers::SttRequest, providers::SttResponse> transcription = providers::SttResponse{};
    Reply<providers::EmbeddingRequest, providers::EmbeddingResponse> embeddings =
        providers::EmbeddingResponse{};
};

// Every request the fakes sharing it were asked, by operation, and "instance:model" of each
// call in call order. Servers call the fakes from several threads.
class CallLog {
  public:
    template <typename Request>
    void record(std::string_view instance, Request request) {
        std::lock_guard lock(mutex_);
        targets_.push_back(std::string(instance) + ":" + request.model);
        std::get<std::vector<Request>>(requests_).push_back(std::move(request));
    }

    // Forgets every call so far.
    void clear();

    std::vector<std::string> targets() const;
    std::vector<providers::ChatRequest> chat_requests() const {
        return requests<providers::ChatRequest>();
    }
    std::vector<providers::TtsRequest> speech_requests() const {
        return requests<providers::TtsRequest>();
    }
    std::vector<providers::SttRequest> transcription_requests() const {
        return requests<providers::SttRequest>();
    }
    std::vector<providers::EmbeddingRequest> embedding_requests() const {
        return requests<providers::EmbeddingRequest>();
    }

  private:
    template <typename Request>
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return std::get<std::vector<Request>>(requests_);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::tuple<std::vector<providers::ChatRequest>, std::vector<providers::TtsRequest>,
               std::vector<providers::SttRequest>, std::vector<providers::EmbeddingRequest>>
        requests_;
};

// Plays `script` and records every call in `log`, which other fakes may share.
class FakeProvider final : public providers::ProviderInstance {
  public:
    FakeProvider(std::string name, Script script,
                 std::shared_ptr<CallLog> log = std::make_shared<CallLog>());

    std::string_view name() const override { return name_; }

    boost::asio::awaitable<std::expected<providers::ChatResponse, providers::ProviderError>> chat(
        providers::ChatRequest&& request) const override;
    boost::asio::awaitable<std::expected<providers::ChunkReceiver, providers::ProviderError>>
    chat_stream(providers::ChatRequest&& request) const override;
    boost::asio::awaitable<std::expected<providers::EmbeddingResponse, providers::ProviderError>>
    create_embeddings(providers::EmbeddingRequest request) const override;
    boost::asio::awaitable<
        std::expected<std::unique_ptr<providers::SpeechStream>, providers::ProviderError>>
    create_speech(providers::TtsRequest request) const override;
    boost::asio::awaitable<std::expected<providers::SttResponse, providers::ProviderError>>
    create_transcription(providers::SttRequest request) const override;

    const CallLog& calls() const { return *log_; }

    // Lets a paused stream go on; the streams started after it do not pause.
    void release() const;

    // Becomes ready once the consumer of an `until_consumer_leaves` stream has dropped its end.
    std::shared_future<void> consumer_gone() const { return consumer_gone_->future; }

  private:
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct Signal {
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        std::once_flag once;
        // Ready at the first consumer that leaves; later ones must not throw out of their task.
        void set() {
            std::call_once(once, [this] { promise.set_value(); });
        }
    };

    static boost::asio::awaitable<void> produce(std::shared_ptr<providers::ChunkChannel> channel,
                                                std::shared_ptr<Gate> gate, Chunks chunks,
                                                Script script,
                                                std::shared_ptr<Signal> consumer_gone);

    std::string name_;
    Script script_;
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<Signal> consumer_gone_ = std::make_shared<Signal>();
    mutable std::mutex mutex_;
    mutable std::weak_ptr<Gate> gate_;
    mutable bool released_ = false;
};

}  // namespace trevalo::testing

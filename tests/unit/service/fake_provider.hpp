/*
 * Stands in for real providers so that routing and failover can be tested without a network.
 * fake_providers builds a map of FakeProvider objects that share one CallLog; registry_from_yaml
 * then resolves model text against such a map. An operation first records its request and then
 * either fails or answers, so failed attempts appear in the log too. Answers carry the instance's
 * name, which lets a test see who served it. The log has no locking, so calls on fakes that share
 * it must not run in parallel.
 */
#pragma once

// Provider instances that answer from memory and record every call, and the small helpers the
// service tests share.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "openai/provider.hpp"
#include "providers/types.hpp"
#include "registry/loader.hpp"
#include "registry/registry.hpp"
#include "support/run.hpp"

namespace trevalo::service::testing {

using trevalo::testing::run;

// Every call of every fake of one test, in call order.
struct CallLog {
    struct Call {
        std::string instance;
        std::string operation;  // "chat", "chat_stream", "speech", "transcription", "embeddings"
        std::string model;
    };
    // Holds the calls of every operation in one sequence, while the lists below keep the full
    // requests by type. chat and chat_stream both add to chat_requests.
    std::vector<Call> calls;
    std::vector<providers::ChatRequest> chat_requests;
    std::vector<providers::TtsRequest> speech_requests;
    std::vector<providers::SttRequest> transcription_requests;
    std::vector<providers::EmbeddingRequest> embedding_requests;

    // "instance:model" of each call, the shape most tests compare.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        // The operation is left out, so a chat and a chat_stream call to the same backend both
        // read, for example, "groq:alpha-groq".
        for (const auto& call : calls) out.push_back(call.instance + ":" + call.model);
        return out;
    }
};

// Plays back a fixed list of audio items.
class FakeSpeechStream final : public openai::SpeechStream {
  public:
    explicit FakeSpeechStream(std::vector<providers::SpeechItem> items)
        : items_(std::move(items)) {}

    boost::asio::awaitable<std::optional<providers::SpeechItem>> next() override {
        // Checked before indexing, so an empty list ends at once and further calls after the end
        // keep returning nullopt. An error item does not end the playback; the reader has to stop
        // by itself.
        if (next_ == items_.size()) co_return std::nullopt;
        co_return items_[next_++];
    }

  private:
    std::vector<providers::SpeechItem> items_;
    std::size_t next_ = 0;
};

// Answers every operation with a record naming itself, or fails every operation with
// "API error: HTTP 503 Service Unavailable: {name} down". Its speech answer is one block,
// "audio from {name}", followed by a failed block when `broken_speech` is set.
class FakeProvider final : public openai::ProviderInstance {
  public:
    // fail takes precedence: create_speech returns its error before broken_speech is looked at.
    struct Behaviour {
        bool fail = false;
        bool broken_speech = false;
    };

    FakeProvider(std::string name, std::shared_ptr<CallLog> log, Behaviour behaviour)
        : name_(std::move(name)), log_(std::move(log)), behaviour_(behaviour) {}

    std::string_view name() const override { return name_; }

    boost::asio::awaitable<std::expected<openai::ChunkReceiver, providers::ProviderError>>
    chat_stream(providers::ChatRequest request) const override {
        // Comes before the failure check so that a refused call still counts as an attempt. An
        // awaitable starts when it is awaited, so a call whose result is dropped leaves no record.
        record("chat_stream", request.model);
        log_->chat_requests.push_back(request);
        if (behaviour_.fail) co_return std::unexpected(failure());
        // Nobody is receiving yet, so both chunks have to fit in the channel's buffer. With room
        // for 100, the two try_send calls succeed without waiting.
        auto channel =
            std::make_shared<openai::ChunkChannel>(co_await boost::asio::this_coro::executor, 100);
        channel->try_send(boost::system::error_code{},
                          providers::ChatResponseChunk{.id = name_, .content = request.model});
        channel->try_send(boost::system::error_code{},
                          providers::ChatResponseChunk{.id = name_, .done = true});
        co_return openai::ChunkReceiver(channel);
    }

    boost::asio::awaitable<std::expected<providers::ChatResponse, providers::ProviderError>> chat(
        providers::ChatRequest request) const override {
        record("chat", request.model);
        log_->chat_requests.push_back(request);
        if (behaviour_.fail) co_return std::unexpected(failure());
        co_return providers::ChatResponse{
            .id = name_, .object = "chat.completion", .model = request.model};
    }

    boost::asio::awaitable<std::expected<providers::EmbeddingResponse, providers::ProviderError>>
    create_embeddings(providers::EmbeddingRequest request) const override {
        record("embeddings", request.model);
        log_->embedding_requests.push_back(request);
        if (behaviour_.fail) co_return std::unexpected(failure());
        // Gives the instance's name as the model, where chat echoes the requested id; it is the
        // field that tells who answered.
        co_return providers::EmbeddingResponse{.object = "list", .model = name_};
    }

    boost::asio::awaitable<
        std::expected<std::unique_ptr<openai::SpeechStream>, providers::ProviderError>>
    create_speech(providers::TtsRequest request) const override {
        record("speech", request.model);
        log_->speech_requests.push_back(request);
        if (behaviour_.fail) co_return std::unexpected(failure());
        std::vector<providers::SpeechItem> items{
            std::make_shared<const std::string>("audio from " + name_)};
        if (behaviour_.broken_speech) {
            // std::unexpect builds the item in its error state, so the stream is accepted and
            // breaks on its second block.
            items.emplace_back(std::unexpect, "Stream error: connection reset");
        }
        co_return std::make_unique<FakeSpeechStream>(std::move(items));
    }

    boost::asio::awaitable<std::expected<providers::SttResponse, providers::ProviderError>>
    create_transcription(providers::SttRequest request) const override {
        record("transcription", request.model);
        log_->transcription_requests.push_back(request);
        if (behaviour_.fail) co_return std::unexpected(failure());
        co_return providers::SttResponse{.text = "text from " + name_};
    }

  private:
    // Can be const although it writes, because log_ points to a log that is not const itself.
    void record(std::string operation, std::string model) const {
        log_->calls.push_back({name_, std::move(operation), std::move(model)});
    }
    providers::ProviderError failure() const {
        return providers::ProviderError::Api{"HTTP 503 Service Unavailable: " + name_ + " down"};
    }

    std::string name_;
    std::shared_ptr<CallLog> log_;
    Behaviour behaviour_;
};

// Fakes under the given instance names; those in `failing` fail every call.
inline openai::ProviderMap fake_providers(const std::shared_ptr<CallLog>& log,
                                          std::initializer_list<std::string> names,
                                          const std::set<std::string>& failing = {},
                                          const std::set<std::string>& broken_speech = {}) {
    openai::ProviderMap map;
    for (const auto& name : names) {
        map.emplace(name,
                    std::make_shared<const FakeProvider>(
                        name, log,
                        FakeProvider::Behaviour{.fail = failing.contains(name),
                                                .broken_speech = broken_speech.contains(name)}));
    }
    return map;
}

// A registry resolved from models-file text; the text must parse.
inline registry::RegistryHandle registry_from_yaml(const std::string& yaml,
                                                   const openai::ProviderMap& providers) {
    auto parsed = registry::parse_models_yaml(yaml);
    // Throwing stops the test during setup, before a service is built on a registry that could not
    // be read.
    if (!parsed) throw std::runtime_error("bad test fixture: " + parsed.error());
    return std::make_shared<const registry::Registry>(
        registry::Registry::from_config(std::move(*parsed), providers));
}

}  // namespace trevalo::service::testing

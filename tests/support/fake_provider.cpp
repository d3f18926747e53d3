/*
 * Logs each request, then answers it from a script. The single-answer operations finish within the
 * call, while a chat stream leaves a detached producer coroutine on the caller's executor, joined
 * to the consumer by a bounded channel and to release() by a gate. The producer owns copies of the
 * script and the chunks and shares the signal, so it never reaches back into the provider object.
 * The provider's mutex covers the gate pointer and the released flag, which both a starting stream
 * and release() touch.
 */
#include "support/fake_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trevalo::testing {

namespace asio = boost::asio;

namespace {

// Hands out a scripted list of speech items, then the end of the answer.
class Playback final : public providers::SpeechStream {
  public:
    explicit Playback(Audio items) : items_(std::move(items)) {}

    asio::awaitable<std::optional<providers::SpeechItem>> next() override {
        // next_ stops at the size, so each further call reports the end again.
        if (next_ == items_.size()) co_return std::nullopt;
        co_return items_[next_++];
    }

  private:
    Audio items_;
    std::size_t next_ = 0;
};

}  // namespace

providers::ProviderError upstream_down(const std::string& name) {
    return providers::ProviderError::Api{"HTTP 503 Service Unavailable: " + name + " down"};
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    targets_.clear();
    // The fold clears each vector of the tuple, so a request type added to requests_ needs no
    // change here.
    std::apply([](auto&... requests) { (requests.clear(), ...); }, requests_);
}

std::vector<std::string> CallLog::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

FakeProvider::FakeProvider(std::string name, Script script, std::shared_ptr<CallLog> log)
    : name_(std::move(name)), script_(std::move(script)), log_(std::move(log)) {}

asio::awaitable<std::expected<providers::ChatResponse, providers::ProviderError>>
FakeProvider::chat(providers::ChatRequest&& request) const {
    // Recorded before the script runs, so a call scripted to fail is logged too. The log takes a
    // copy, which leaves the request whole for the script.
    log_->record(name_, request);
    co_return script_.chat(request);
}

asio::awaitable<std::expected<providers::ChunkReceiver, providers::ProviderError>>
FakeProvider::chat_stream(providers::ChatRequest&& request) const {
    log_->record(name_, request);
    auto chunks = script_.chat_stream(request);
    if (!chunks) co_return std::unexpected(std::move(chunks.error()));
    const auto executor = co_await asio::this_coro::executor;
    // Holds up to 100 chunks; a further send suspends the producer until the consumer takes one.
    auto channel = std::make_shared<providers::ChunkChannel>(executor, 100);
    // The gate lives in the producer alone, so nothing tied to the caller's io_context outlives
    // it.
    auto gate = std::make_shared<Gate>(executor, 1);
    {
        // One lock over both steps closes the gap between them: an earlier release() has set
        // released_, a later one finds gate_. The gate's single slot keeps the token until the
        // producer reaches its pause.
        std::lock_guard lock(mutex_);
        gate_ = gate;
        if (released_) gate->try_send(boost::system::error_code{});
    }
    asio::co_spawn(executor,
                   produce(channel, std::move(gate), std::move(*chunks), script_, consumer_gone_),
                   asio::detached);
    co_return providers::ChunkReceiver(channel);
}

asio::awaitable<std::expected<providers::EmbeddingResponse, providers::ProviderError>>
FakeProvider::create_embeddings(providers::EmbeddingRequest request) const {
    log_->record(name_, request);
    co_return script_.embeddings(request);
}

asio::awaitable<std::expected<std::unique_ptr<providers::SpeechStream>, providers::ProviderError>>
FakeProvider::create_speech(providers::TtsRequest request) const {
    log_->record(name_, request);
    auto audio = script_.speech(request);
    if (!audio) co_return std::unexpected(std::move(audio.error()));
    co_return std::make_unique<Playback>(std::move(*audio));
}

asio::awaitable<std::expected<providers::SttResponse, providers::ProviderError>>
FakeProvider::create_transcription(providers::SttRequest request) const {
    log_->record(name_, request);
    co_return script_.transcription(request);
}

void FakeProvider::release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    // The pointer is empty once the producer has ended, and try_send() merely fails when the slot
    // is full, so release() may be repeated.
    if (auto gate = gate_.lock()) gate->try_send(boost::system::error_code{});
}

asio::awaitable<void> FakeProvider::produce(std::shared_ptr<providers::ChunkChannel> channel,
                                            std::shared_ptr<Gate> gate, Chunks chunks,
                                            Script script, std::shared_ptr<Signal> consumer_gone) {
    // Goes one step past the last chunk so that a pause can sit at the end: with 3 chunks and
    // pause_at 3, i = 3 waits at the gate, then breaks without sending. A larger pause_at never
    // matches.
    for (std::size_t i = 0; i <= chunks.size(); ++i) {
        if (script.pause_at && *script.pause_at == i) {
            co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
        }
        if (i == chunks.size()) break;
        auto [error] = co_await channel->async_send(
            boost::system::error_code{}, std::move(chunks[i]), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
    }
    // Closing drops what the channel still holds: a script pauses at its end to close after the
    // consumer took the rest.
    if (script.close_after) channel->close();
    if (!script.until_consumer_leaves) co_return;
    for (;;) {
        providers::ChatResponseChunk filler{.id = "filler", .content = "."};
        auto [error] = co_await channel->async_send(boost::system::error_code{}, std::move(filler),
                                                    asio::as_tuple(asio::use_awaitable));
        if (error) break;
    }
    consumer_gone->set();
}

}  // namespace trevalo::testing

#include "api/chat_stream.hpp"

#include <utility>

#include "diag/log.hpp"

namespace trevalo::api {

namespace {

using logging::OperationType;

class ChatEvents final : public http::EventSource {
  public:
    explicit ChatEvents(ChatEventStream stream) : stream_(std::move(stream)) {}

    boost::asio::awaitable<std::optional<std::string>> next_event() override {
        if (ended_) co_return std::nullopt;
        std::optional<providers::ChatResponseChunk> chunk = co_await stream_.chunks.receive();
        // A channel that closes without a last chunk ends the stream with no record.
        if (!chunk) co_return end();
        co_return take(std::move(*chunk));
    }

    std::optional<std::string> try_next_event() override {
        if (ended_) return std::nullopt;
        std::optional<providers::ChatResponseChunk> chunk = stream_.chunks.try_receive();
        // Nothing ready, or the channel ended: next_event() tells which.
        if (!chunk) return std::nullopt;
        return take(std::move(*chunk));
    }

  private:
    // The event of one chunk; nothing (and the stream ended) for a failed one.
    std::optional<std::string> take(providers::ChatResponseChunk chunk) {
        // An error wins over the done flag: the stream failed.
        if (chunk.error) {
            stream_.operation_logger->log_error(OperationType::Chat, stream_.request_model,
                                                *chunk.error, logging::elapsed_ms(stream_.start));
            TREVALO_LOG_ERROR(kChatLogTarget, "Stream error: {}", *chunk.error);
            return end();
        }
        if (chunk.done) {
            stream_.operation_logger->log_complete(OperationType::Chat, stream_.request_model,
                                                   logging::elapsed_ms(stream_.start), std::nullopt,
                                                   std::nullopt, std::nullopt, stream_.provider);
            ended_ = true;
            return std::string("[DONE]");
        }
        return json::encode(to_event(std::move(chunk)));
    }

    std::optional<std::string> end() noexcept {
        ended_ = true;
        return std::nullopt;
    }

    StreamChunkResponse to_event(providers::ChatResponseChunk chunk) {
        StreamChoice choice{
            .index = 0,
            .delta = ChunkDelta{.content = std::move(chunk.content),
                                .tool_calls = std::move(chunk.tool_calls)},
            .finish_reason = std::move(chunk.finish_reason),
        };
        if (first_event_) {
            choice.delta.role = "assistant";
            first_event_ = false;
        }
        StreamChunkResponse event{
            .id = std::move(chunk.id),
            .object = "chat.completion.chunk",
            .created = stream_.created,
            .model = stream_.response_model,
            .choices = {},
            .usage = chunk.usage,
        };
        event.choices.push_back(std::move(choice));
        return event;
    }

    ChatEventStream stream_;
    bool first_event_ = true;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<http::EventSource> chat_event_stream(ChatEventStream stream) {
    return std::make_unique<ChatEvents>(std::move(stream));
}

}  // namespace trevalo::api

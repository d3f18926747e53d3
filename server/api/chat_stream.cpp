#include "api/chat_stream.hpp"

#include <utility>

#include "api/log_target.hpp"
#include "api/rest_error.hpp"
#include "diag/log.hpp"
#include "http/sse.hpp"

namespace trevalo::api {

namespace {

using logging::OperationType;

// The failure of a channel that closed without a final chunk.
constexpr std::string_view kEndedEarly = "Stream ended without a final chunk";

class ChatEvents final : public http::EventSource {
  public:
    explicit ChatEvents(ChatEventStream stream) : stream_(std::move(stream)) {}

    boost::asio::awaitable<std::optional<std::string>> next_event() override {
        if (ended_) co_return std::nullopt;
        std::optional<providers::ChatResponseChunk> chunk = co_await stream_.chunks.receive();
        // No record for a channel that closes without a last chunk, but a failed end all the same.
        if (!chunk) co_return fail(std::string(kEndedEarly));
        co_return take(std::move(*chunk));
    }

    std::optional<std::string> try_next_event() override {
        if (ended_) return std::nullopt;
        std::optional<providers::ChatResponseChunk> chunk = stream_.chunks.try_receive();
        // Nothing ready, or the channel ended: next_event() tells which.
        if (!chunk) return std::nullopt;
        return take(std::move(*chunk));
    }

    bool failed() const noexcept override { return failed_; }

    // The error text of a stream that failed before its answer was committed; it then sent
    // nothing and recorded nothing.
    const std::optional<std::string>& refusal() const noexcept { return refusal_; }

    // The 200 goes out: from here on a failure is the stream's own, recorded and sent as its
    // last event.
    void commit() noexcept { committed_ = true; }

  private:
    // The event of one chunk. An error wins over the done flag: the stream failed.
    std::optional<std::string> take(providers::ChatResponseChunk&& chunk) {
        if (chunk.error) {
            if (committed_) {
                stream_.operation_logger->log_error(OperationType::Chat, stream_.request_model,
                                                    *chunk.error,
                                                    logging::elapsed_ms(stream_.start));
                TREVALO_LOG_ERROR(kChatLogTarget, "Stream error: {}", *chunk.error);
            }
            return fail(std::move(*chunk.error));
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

    // Ends the stream as failed: with one last event holding the error once committed, else with
    // nothing, the handler answering the error instead.
    std::optional<std::string> fail(std::string text) {
        ended_ = true;
        failed_ = true;
        if (committed_) return server_error_body(text);
        refusal_ = std::move(text);
        return std::nullopt;
    }

    StreamChunkResponse to_event(providers::ChatResponseChunk&& chunk) {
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
    std::optional<std::string> refusal_;
    bool first_event_ = true;
    bool committed_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace

boost::asio::awaitable<std::expected<http::Response, std::string>> open_chat_event_stream(
    ChatEventStream stream, std::chrono::steady_clock::duration keep_alive) {
    auto events = std::make_unique<ChatEvents>(std::move(stream));
    // Owned by the response from here on, which lives to the end of this function at least. The
    // body pulls it on this executor, so nothing runs between the wait's end and the commit.
    ChatEvents& opened = *events;
    http::Response response =
        co_await http::sse_response_after_first(std::move(events), keep_alive);
    if (opened.refusal()) co_return std::unexpected(*opened.refusal());
    opened.commit();
    co_return response;
}

}  // namespace trevalo::api

#pragma once

// The reading side of a streamed chat answer: the task that sends the request, reads the
// upstream's server-sent events and hands one chunk per upstream chunk to the consumer.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "providers/chunk_receiver.hpp"
#include "providers/responses.hpp"
#include "upstream/http_client.hpp"
#include "upstream/sse_parser.hpp"

namespace trevalo::openai {

// Room in the chunk channel: a consumer that falls behind holds the upstream transfer at this
// many chunks.
inline constexpr std::size_t kChunkChannelCapacity = 100;

// Turns the event-stream body of a chat answer into chunks. Pure: no I/O, so the stream rules
// are checked without a network.
class ChunkDecoder {
  public:
    // `provider` names the instance in the warnings about events that do not decode.
    explicit ChunkDecoder(std::string provider) : provider_(std::move(provider)) {}

    // Appends the chunks completed by `block` to `out`. Once a final chunk (the end after
    // "[DONE]", or a failure) has been appended, the decoder takes nothing more.
    void feed(std::string_view block, std::vector<providers::ChatResponseChunk>& out);

    // The body ended without "[DONE]".
    providers::ChatResponseChunk end_of_body();

    // The final chunk of a stream that failed with `text`; it carries the remembered id.
    providers::ChatResponseChunk failure(std::string text);

    bool finished() const { return finished_; }

  private:
    void take(upstream::SseEvent& event, std::vector<providers::ChatResponseChunk>& out);

    std::string provider_;
    upstream::SseParser parser_;
    std::vector<upstream::SseEvent> events_;
    // The first non-empty chunk id; the id of the final chunk.
    std::string remembered_id_;
    bool finished_ = false;
};

// Where the blocks of a body come from; normally StreamingResponse::next_block.
using BlockSource = std::function<boost::asio::awaitable<upstream::StreamingResponse::Block>()>;

// Reads blocks until the decoder produces a final chunk, sending every chunk into `channel`
// (waiting for room). A send that fails means the consumer is gone: the pump stops there and
// reads nothing more. Returns the final chunk once delivered, or nothing when the consumer left.
// `decoder` must outlive the pump: it stays in the caller's frame, so that a held stream does not
// keep a second copy of it in the pump's.
boost::asio::awaitable<std::optional<providers::ChatResponseChunk>> pump_chunks(
    BlockSource next_block, ChunkDecoder& decoder,
    std::shared_ptr<providers::ChunkChannel> channel);

// Starts one streamed chat on `executor`, from request to final chunk, in a task that owns
// everything it uses (the client handle, the request, its share of the channel and the instance
// name), so it may outlive the instance and the request that started it. Returns the consumer's
// end of the channel at once. Dropping that end stops the task wherever it waits, the upstream
// included: the transfer is cancelled and everything it holds released.
providers::ChunkReceiver start_chat_stream(const boost::asio::any_io_executor& executor,
                                           upstream::HttpClient client, upstream::Request request,
                                           std::string provider);

}  // namespace trevalo::openai

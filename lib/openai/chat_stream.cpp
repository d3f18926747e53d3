#include "openai/chat_stream.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diag/log.hpp"
#include "json/value.hpp"
#include "openai/log_target.hpp"
#include "openai/wire.hpp"
#include "text/ascii.hpp"
#include "text/search.hpp"
#include "text/utf8.hpp"
#include "upstream/status.hpp"

namespace trevalo::openai {
namespace {

namespace asio = boost::asio;
using providers::ChatResponseChunk;
using providers::ChunkChannel;
using providers::ChunkReceiver;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kEventStreamType = "text/event-stream";

// Parameters such as "; charset=utf-8" are allowed.
bool is_event_stream(std::string_view content_type) {
    return text::iequals(text::trim(content_type.substr(0, content_type.find(';'))),
                         kEventStreamType);
}

// The message of an event that reports an upstream failure: an object with a non-null
// top-level "error" member. Such events end the stream instead of being skipped, so that a
// failure the upstream reports in the middle of a stream reaches the consumer.
std::optional<std::string> reported_error(std::string_view data) {
    // Nearly every event is an ordinary chunk; only those that mention the key are parsed again.
    if (!text::contains(data, "\"error\"")) return std::nullopt;
    auto value = json::parse(data);
    if (!value || !value->is_object()) return std::nullopt;
    const auto error = value->find("error");
    if (error == value->end() || error->is_null()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    return json::to_text(*error);
}

// Hands one chunk to the consumer, waiting for room; false when the send failed: the receiving
// end was dropped.
asio::awaitable<bool> send_waiting(ChunkChannel& channel, ChatResponseChunk chunk) {
    auto [error] =
        co_await channel.async_send(boost::system::error_code(), std::move(chunk), kUseTuple);
    co_return !error;
}

// Where a block may be cut so that its first event is decoded alone: after the first blank
// line. The event parser takes a block cut anywhere, so this only decides what goes out first.
std::size_t end_of_first_event(std::string_view block) {
    const std::size_t blank = block.find("\n\n");
    return blank == std::string_view::npos ? block.size() : blank + 2;
}

asio::awaitable<std::optional<ChatResponseChunk>> finish_with(ChunkChannel& channel,
                                                              ChatResponseChunk final) {
    // Awaited by name: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto sending = send_waiting(channel, final);
    const bool delivered = co_await std::move(sending);
    if (!delivered) co_return std::nullopt;
    co_return final;
}

std::string quoted(std::string_view value) {
    return "\"" + text::to_utf8_lossy(value) + "\"";
}

}  // namespace

void ChunkDecoder::feed(std::string_view block, std::vector<ChatResponseChunk>& out) {
    if (finished_) return;
    events_.clear();
    const auto parsed = parser_.feed(block, events_);
    // One growth for the block's chunks, not a move of all the earlier ones at each doubling.
    out.reserve(out.size() + events_.size());
    // Events completed before a fault in the same block still count.
    for (upstream::SseEvent& event : events_) {
        take(event, out);
        if (finished_) return;
    }
    if (!parsed) out.push_back(failure(parsed.error().message));
}

void ChunkDecoder::take(upstream::SseEvent& event, std::vector<ChatResponseChunk>& out) {
    // Compared unchanged: "[DONE] " or "[done]" is no end marker.
    if (event.data == kDoneMarker) {
        finished_ = true;
        ChatResponseChunk end;
        end.id = remembered_id_;
        end.done = true;
        out.push_back(std::move(end));
        return;
    }
    auto chunk = json::decode<StreamChunk>(event.data);
    if (chunk && remembered_id_.empty()) remembered_id_ = chunk->id;
    if (auto error = reported_error(event.data)) {
        out.push_back(failure(std::move(*error)));
        return;
    }
    if (!chunk) {
        TREVALO_EVENT(diag::Level::Warn, kLogTarget)
            .field("provider", provider_)
            .msg("Failed to parse stream chunk: {}", chunk.error().without_path());
        return;
    }
    out.push_back(std::move(*chunk).into_piece());
}

ChatResponseChunk ChunkDecoder::end_of_body() {
    parser_.finish();
    return failure("Stream ended");
}

ChatResponseChunk ChunkDecoder::failure(std::string text) {
    finished_ = true;
    ChatResponseChunk chunk;
    chunk.id = remembered_id_;
    chunk.error = std::move(text);
    chunk.done = true;
    return chunk;
}

asio::awaitable<std::optional<ChatResponseChunk>> pump_chunks(
    BlockSource next_block, ChunkDecoder& decoder, std::shared_ptr<ChunkChannel> channel) {
    std::vector<ChatResponseChunk> chunks;
    for (;;) {
        auto block = co_await next_block();
        std::string_view rest;
        if (!block) {
            chunks.push_back(decoder.failure(std::move(block.error().message)));
        } else if (!*block) {
            chunks.push_back(decoder.end_of_body());
        } else {
            // The first event of a block goes out before the others are decoded, so that a block
            // of many events does not hold the first one back; the others follow together.
            const std::string_view whole = **block;
            const std::size_t cut = end_of_first_event(whole);
            decoder.feed(whole.substr(0, cut), chunks);
            rest = whole.substr(cut);
        }
        for (bool first_part = true;; first_part = false) {
            std::optional<ChatResponseChunk> final;
            if (decoder.finished()) final = chunks.back();
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                // A chunk that fits goes in at once: awaiting a send that need not wait passes
                // through the event loop for every chunk, and the consumer would find one chunk
                // per turn instead of all that one upstream read brought. The first chunk of a
                // block is awaited, so that the consumer runs before the rest is decoded.
                const bool first = first_part && i == 0;
                // try_send takes the chunk only when it succeeds.
                if (!first &&
                    channel->try_send(boost::system::error_code(), std::move(chunks[i]))) {
                    continue;
                }
                auto sending = send_waiting(*channel, std::move(chunks[i]));
                const bool delivered = co_await std::move(sending);
                // Nobody reads on: stop here, and the caller's drop of the body ends the transfer.
                if (!delivered) co_return std::nullopt;
            }
            chunks.clear();
            if (final) co_return final;
            if (rest.empty()) break;
            // The consumer took the first chunk, but writing it out takes it a few more turns of
            // the loop (the event source, then the body's wake-up): one turn more here, so that
            // the first event is written before the rest of the block is decoded.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            decoder.feed(rest, chunks);
            rest = {};
        }
    }
}

namespace {

// The consumer's share of a stream. The receiving end owns it alone; when it goes, the task is
// told to stop.
struct ConsumerEnd {
    explicit ConsumerEnd(std::shared_ptr<ChunkChannel> chunks) : channel(std::move(chunks)) {}
    ConsumerEnd(const ConsumerEnd&) = delete;
    ConsumerEnd& operator=(const ConsumerEnd&) = delete;
    ~ConsumerEnd() { stop.request_stop(); }

    std::shared_ptr<ChunkChannel> channel;
    std::stop_source stop;
};

// Sends the request and checks that the answer is an event stream; the text the stream fails
// with when it is not. A coroutine of its own, so that what only this part needs (the request,
// the refusals' texts) is not kept in the frame of a stream that stays open for long.
asio::awaitable<std::expected<upstream::StreamingResponse, std::string>> open_event_stream(
    upstream::HttpClient client, upstream::Request request, std::stop_token stop) {
    // Refused before anything is sent; the client's own reason would name the bad header, but
    // the stream reports this case in one fixed text.
    if (!upstream::validate(request)) {
        co_return std::unexpected("Failed to create event source: expected a cloneable request");
    }
    // The stop cancels the transfer wherever the task waits on it; a wait for room in the
    // channel ends with the receiving end itself.
    auto opened = co_await client.open_stream(std::move(request), std::move(stop));
    if (!opened) co_return std::unexpected(std::move(opened.error().message));
    // The body of a refusal is not read: dropping the response ends the transfer.
    if (opened->status() != 200) {
        co_return std::unexpected("Invalid status code: " +
                                  upstream::status_text(opened->status()));
    }
    const auto content_type = opened->headers().find("Content-Type");
    if (!content_type || !is_event_stream(*content_type)) {
        co_return std::unexpected("Invalid header value: " + quoted(content_type.value_or("")));
    }
    co_return std::move(*opened);
}

// The final chunk of a stream that could not be opened, sent to the consumer. A coroutine of its
// own, so that the frame of a stream that stays open keeps no room for it.
asio::awaitable<void> report_open_failure(ChunkChannel& channel, ChunkDecoder& decoder,
                                          std::string reason) {
    // Awaited by name: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto finishing = finish_with(channel, decoder.failure(std::move(reason)));
    co_await std::move(finishing);
}

// The whole stream, detached: the consumer learns everything from the channel. `opening` holds
// the request and the client in a frame of its own, which ends once the stream is open, so that
// this frame, kept for the stream's life, holds only what the events need.
asio::awaitable<void> chat_stream_task(
    asio::awaitable<std::expected<upstream::StreamingResponse, std::string>> opening,
    std::shared_ptr<ChunkChannel> channel, std::string provider) {
    ChunkDecoder decoder(std::move(provider));
    auto opened = co_await std::move(opening);
    if (!opened) {
        auto reporting = report_open_failure(*channel, decoder, std::move(opened.error()));
        co_await std::move(reporting);
        co_return;
    }
    upstream::StreamingResponse& response = *opened;
    auto pumping =
        pump_chunks([&response] { return response.next_block(); }, decoder, std::move(channel));
    co_await std::move(pumping);
}

}  // namespace

ChunkReceiver start_chat_stream(const asio::any_io_executor& executor, upstream::HttpClient client,
                                upstream::Request request, std::string provider) {
    auto channel = std::make_shared<ChunkChannel>(executor, kChunkChannelCapacity);
    auto consumer = std::make_shared<ConsumerEnd>(channel);
    // Nothing runs before the task awaits it.
    auto opening =
        open_event_stream(std::move(client), std::move(request), consumer->stop.get_token());
    asio::co_spawn(executor,
                   chat_stream_task(std::move(opening), std::move(channel), std::move(provider)),
                   asio::detached);
    // Points at the channel and owns the consumer's share, so that dropping the receiver stops
    // the task, whatever it waits for.
    return ChunkReceiver(std::shared_ptr<ChunkChannel>(consumer, consumer->channel.get()));
}

}  // namespace trevalo::openai

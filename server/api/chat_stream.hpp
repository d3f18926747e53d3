#pragma once

// The body of a streamed chat answer: each chunk from the provider becomes one server-sent event
// holding a "chat.completion.chunk" object; the stream ends with "[DONE]". A stream that fails
// ends instead with one event holding the REST error body, and the transfer is left broken (no
// last chunk), so that a client which reads no events still sees the failure. The body writes
// the record that closes the request in the operation log; a body dropped early (the client left)
// writes nothing.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/response.hpp"
#include "json/codec.hpp"
#include "logging/operation_logger.hpp"
#include "providers/chunk_receiver.hpp"
#include "providers/types.hpp"

namespace trevalo::api {

struct ChunkDelta {
    std::optional<std::string> role{};  // "assistant" on the stream's first data event only
    std::optional<std::string> content{};
    std::optional<std::vector<providers::ToolCallDelta>> tool_calls{};
};

struct StreamChoice {
    std::uint32_t index = 0;
    ChunkDelta delta{};
    std::optional<std::string> finish_reason{};  // left out when absent
};

// Made for one event and encoded at once: the texts that every event repeats are viewed, not
// copied.
struct StreamChunkResponse {
    std::string id{};
    std::string_view object{};
    std::int64_t created = 0;
    std::string_view model{};
    std::vector<StreamChoice> choices{};
    std::optional<providers::Usage> usage{};
};

struct ChatEventStream {
    providers::ChunkReceiver chunks;
    std::string request_model;   // the model of the closing record
    std::string provider;        // the serving instance, named in the completed record
    std::string response_model;  // the "model" of every event
    std::int64_t created = 0;    // Unix seconds, the same in every event
    std::chrono::steady_clock::time_point start{};
    std::shared_ptr<logging::OperationLogger> operation_logger;
};

// The answer of a streamed chat, made once the first chunk is in or the first keep-alive comment
// is due, whichever comes first. When that first chunk reports a failure (or the channel closes
// first), nothing has been sent: the result is the error text for the handler's error path, and
// nothing has been recorded. Otherwise a 200 whose body sends the events, with a keep-alive
// comment after every `keep_alive` of silence.
boost::asio::awaitable<std::expected<http::Response, std::string>> open_chat_event_stream(
    ChatEventStream stream, std::chrono::steady_clock::duration keep_alive);

}  // namespace trevalo::api

namespace trevalo::json {

template <>
struct Record<api::ChunkDelta> {
    using T = api::ChunkDelta;
    static constexpr std::string_view name = "ChunkDelta";
    static constexpr auto fields = std::tuple{
        optional("role", &T::role),
        optional("content", &T::content),
        optional("tool_calls", &T::tool_calls),
    };
};

template <>
struct Record<api::StreamChoice> {
    using T = api::StreamChoice;
    static constexpr std::string_view name = "StreamChoice";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        required("delta", &T::delta),
        optional("finish_reason", &T::finish_reason),
    };
};

template <>
struct Record<api::StreamChunkResponse> {
    using T = api::StreamChunkResponse;
    static constexpr std::string_view name = "StreamChunkResponse";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),           required("object", &T::object),
        required("created", &T::created), required("model", &T::model),
        required("choices", &T::choices), optional("usage", &T::usage),
    };
};

}  // namespace trevalo::json

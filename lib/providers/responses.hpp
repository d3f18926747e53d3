#pragma once

// Chat answers and stream chunks: plain values moved from producer to consumer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"
#include "providers/messages.hpp"

namespace trevalo::providers {

// All three counts are copied from the upstream; total_tokens is never computed.
struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;

    friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatChoice {
    std::uint32_t index = 0;
    // name and tool_call_id stay absent.
    Message message{};
    std::optional<std::string> finish_reason{};

    friend bool operator==(const ChatChoice&, const ChatChoice&) = default;
};

// A finished answer as the upstream sent it (`model` is the upstream's model name).
struct ChatResponse {
    std::string id{};
    std::string object{};
    std::int64_t created = 0;
    std::string model{};
    std::vector<ChatChoice> choices{};
    std::optional<Usage> usage{};

    friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

struct FunctionCallDelta {
    std::optional<std::string> name{};
    // A piece of the arguments text, passed on unchanged.
    std::optional<std::string> arguments{};

    friend bool operator==(const FunctionCallDelta&, const FunctionCallDelta&) = default;
};

// One fragment of a streamed tool call; written unchanged into a stream event's delta. The first
// fragment of a call carries its id and type ("function"), later ones usually neither.
struct ToolCallDelta {
    std::uint64_t index = 0;
    std::optional<std::string> id{};
    std::optional<std::string> type{};
    std::optional<FunctionCallDelta> function{};

    void serialize(json::Writer& writer) const;

    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};

// One piece of a streamed answer. The last chunk of a stream has `done` set; a failed stream
// ends with a chunk carrying `error` (and `done`), so consumers test `error` first.
struct ChatResponseChunk {
    std::string id{};
    std::optional<std::string> content{};
    std::optional<std::vector<ToolCallDelta>> tool_calls{};
    std::optional<std::string> finish_reason{};
    std::optional<std::string> error{};
    std::optional<Usage> usage{};
    bool done = false;

    friend bool operator==(const ChatResponseChunk&, const ChatResponseChunk&) = default;
};

}  // namespace trevalo::providers

namespace trevalo::json {

template <>
struct Record<providers::Usage> {
    using T = providers::Usage;
    static constexpr std::string_view name = "Usage";
    static constexpr auto fields = std::tuple{
        required("prompt_tokens", &T::prompt_tokens),
        required("completion_tokens", &T::completion_tokens),
        required("total_tokens", &T::total_tokens),
    };
};

template <>
struct Record<providers::FunctionCallDelta> {
    using T = providers::FunctionCallDelta;
    static constexpr std::string_view name = "FunctionCallDelta";
    static constexpr auto fields = std::tuple{
        optional("name", &T::name),
        optional("arguments", &T::arguments),
    };
};

template <>
struct Record<providers::ToolCallDelta> {
    using T = providers::ToolCallDelta;
    static constexpr std::string_view name = "ToolCallDelta";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        optional("id", &T::id),
        optional("type", &T::type),
        optional("function", &T::function),
    };
};

}  // namespace trevalo::json

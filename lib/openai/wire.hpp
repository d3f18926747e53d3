#pragma once

// The upstream's answer records, read from its JSON and turned into the shared records. Keys
// the records do not name are skipped; they never reach the rest of the system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"
#include "providers/audio.hpp"
#include "providers/embeddings.hpp"
#include "providers/messages.hpp"
#include "providers/responses.hpp"

namespace trevalo::openai {

// All three counts are required, so a usage object without one fails the whole answer.
using ApiUsage = providers::Usage;

struct ApiChoice {
    std::uint32_t index = 0;
    providers::ApiMessage message{};
    std::optional<std::string> finish_reason{};
};

struct ApiChatResponse {
    std::string id{};
    std::string object{};
    std::int64_t created = 0;
    std::string model{};
    std::vector<ApiChoice> choices{};
    std::optional<ApiUsage> usage{};

    providers::ChatResponse into_response() &&;
};

struct StreamFunction {
    std::optional<std::string> name{};
    std::optional<std::string> arguments{};
};

struct StreamToolCall {
    std::uint64_t index = 0;
    std::optional<std::string> id{};
    std::optional<std::string> type{};
    std::optional<StreamFunction> function{};
};

// Its "role" key is not read.
struct StreamDelta {
    std::optional<std::string> content{};
    std::optional<std::vector<StreamToolCall>> tool_calls{};
};

// Its "index" key is not read.
struct StreamChoice {
    StreamDelta delta{};
    std::optional<std::string> finish_reason{};
};

// One event of a streamed answer; "object", "created" and "model" are not read.
struct StreamChunk {
    std::string id{};
    std::vector<StreamChoice> choices{};
    std::optional<ApiUsage> usage{};

    // The chunk as one piece of the stream: only the first choice counts, further ones are
    // dropped; tool-call fragments are passed on one by one, never merged.
    providers::ChatResponseChunk into_piece() &&;
};

// The numbers of one embedding: a JSON array of numbers, or, as upstreams answer a request with
// "encoding_format": "base64", one string holding their float32 bytes (embedding_from_base64).
struct ApiEmbedding {
    std::vector<float> values{};
};

struct ApiEmbeddingData {
    std::string object{};
    ApiEmbedding embedding{};
    std::uint32_t index = 0;
};

struct ApiEmbeddingResponse {
    std::string object{};
    std::vector<ApiEmbeddingData> data{};
    std::string model{};
    providers::EmbeddingUsage usage{};

    providers::EmbeddingResponse into_response() &&;
};

struct SttApiResponse {
    std::string text{};
    std::optional<std::string> language{};
    std::optional<float> duration{};

    providers::SttResponse into_response() &&;
};

}  // namespace trevalo::openai

namespace trevalo::json {

template <>
struct Record<openai::ApiChoice> {
    using T = openai::ApiChoice;
    static constexpr std::string_view name = "ApiChoice";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        required("message", &T::message),
        optional("finish_reason", &T::finish_reason),
    };
};

template <>
struct Record<openai::ApiChatResponse> {
    using T = openai::ApiChatResponse;
    static constexpr std::string_view name = "ApiChatResponse";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),           required("object", &T::object),
        required("created", &T::created), required("model", &T::model),
        required("choices", &T::choices), optional("usage", &T::usage),
    };
};

template <>
struct Record<openai::StreamFunction> {
    using T = openai::StreamFunction;
    static constexpr std::string_view name = "StreamFunction";
    static constexpr auto fields = std::tuple{
        optional("name", &T::name),
        optional("arguments", &T::arguments),
    };
};

template <>
struct Record<openai::StreamToolCall> {
    using T = openai::StreamToolCall;
    static constexpr std::string_view name = "StreamToolCall";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        optional("id", &T::id),
        optional("type", &T::type),
        optional("function", &T::function),
    };
};

template <>
struct Record<openai::StreamDelta> {
    using T = openai::StreamDelta;
    static constexpr std::string_view name = "StreamDelta";
    static constexpr auto fields = std::tuple{
        optional("content", &T::content),
        optional("tool_calls", &T::tool_calls),
    };
};

template <>
struct Record<openai::StreamChoice> {
    using T = openai::StreamChoice;
    static constexpr std::string_view name = "StreamChoice";
    static constexpr auto fields = std::tuple{
        required("delta", &T::delta),
        optional("finish_reason", &T::finish_reason),
    };
};

template <>
struct Record<openai::StreamChunk> {
    using T = openai::StreamChunk;
    static constexpr std::string_view name = "StreamChunk";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("choices", &T::choices),
        optional("usage", &T::usage),
    };
};

// Read only.
template <>
struct Codec<openai::ApiEmbedding> {
    static Status read(Reader& reader, openai::ApiEmbedding& out);
};

template <>
struct Record<openai::ApiEmbeddingData> {
    using T = openai::ApiEmbeddingData;
    static constexpr std::string_view name = "EmbeddingData";
    static constexpr auto fields = std::tuple{
        required("object", &T::object),
        required("embedding", &T::embedding),
        required("index", &T::index),
    };
};

template <>
struct Record<openai::ApiEmbeddingResponse> {
    using T = openai::ApiEmbeddingResponse;
    static constexpr std::string_view name = "EmbeddingResponse";
    static constexpr auto fields = std::tuple{
        required("object", &T::object),
        required("data", &T::data),
        required("model", &T::model),
        required("usage", &T::usage),
    };
};

template <>
struct Record<openai::SttApiResponse> {
    using T = openai::SttApiResponse;
    static constexpr std::string_view name = "SttApiResponse";
    static constexpr auto fields = std::tuple{
        required("text", &T::text),
        optional("language", &T::language),
        optional("duration", &T::duration),
    };
};

}  // namespace trevalo::json

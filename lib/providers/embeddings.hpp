#pragma once

// Embedding requests and a provider's embeddings answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace trevalo::providers {

// One text or a list of texts; untagged in JSON (a string or an array of strings).
struct EmbeddingInput {
    using Single = std::string;
    using Multiple = std::vector<std::string>;
    std::variant<Single, Multiple> value{};

    friend bool operator==(const EmbeddingInput&, const EmbeddingInput&) = default;
};

// Its JSON form is the upstream body; absent options are left out.
struct EmbeddingRequest {
    std::string model{};
    EmbeddingInput input{};
    std::optional<std::string> encoding_format{};
    std::optional<std::uint32_t> dimensions{};
    std::optional<std::string> user{};

    friend bool operator==(const EmbeddingRequest&, const EmbeddingRequest&) = default;
};

struct EmbeddingData {
    std::string object{};
    std::vector<float> embedding{};
    std::uint32_t index = 0;

    friend bool operator==(const EmbeddingData&, const EmbeddingData&) = default;
};

struct EmbeddingUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t total_tokens = 0;

    friend bool operator==(const EmbeddingUsage&, const EmbeddingUsage&) = default;
};

// A provider's answer, passed on as the upstream ordered it. The OpenAI upstream's answer is read
// by openai::ApiEmbeddingResponse, which also takes vectors sent in the "base64" form.
struct EmbeddingResponse {
    std::string object{};
    std::vector<EmbeddingData> data{};
    std::string model{};
    EmbeddingUsage usage{};

    friend bool operator==(const EmbeddingResponse&, const EmbeddingResponse&) = default;
};

// The "base64" encoding format of an embedding: its float32 values in little-endian byte order,
// in strict Base64 (standard alphabet, padded), whatever the byte order of this machine.
std::string embedding_to_base64(std::span<const float> values);

// The values of that form. Refuses text that is not strict Base64, and bytes that are not a
// whole number of float32 values; the error text says which.
std::expected<std::vector<float>, std::string> embedding_from_base64(std::string_view text);

}  // namespace trevalo::providers

namespace trevalo::json {

template <>
struct Codec<providers::EmbeddingInput> {
    static Status read(Reader& reader, providers::EmbeddingInput& out);
    static void write(Writer& writer, const providers::EmbeddingInput& value);
};

// Read only from REST bodies, so refusals name the REST record.
template <>
struct Record<providers::EmbeddingRequest> {
    using T = providers::EmbeddingRequest;
    static constexpr std::string_view name = "CreateEmbeddingRequest";
    static constexpr auto fields = std::tuple{
        required("model", &T::model),
        required("input", &T::input),
        optional("encoding_format", &T::encoding_format),
        optional("dimensions", &T::dimensions),
        optional("user", &T::user),
    };
};

template <>
struct Record<providers::EmbeddingUsage> {
    using T = providers::EmbeddingUsage;
    static constexpr std::string_view name = "EmbeddingUsage";
    static constexpr auto fields = std::tuple{
        required("prompt_tokens", &T::prompt_tokens),
        required("total_tokens", &T::total_tokens),
    };
};

}  // namespace trevalo::json

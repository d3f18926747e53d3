#pragma once

// POST /v1/embeddings: the vectors of the embedding service, named by the model the client sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/codec.hpp"
#include "providers/embeddings.hpp"

namespace trevalo::api {

// The request body; its reader names the record "CreateEmbeddingRequest".
using CreateEmbeddingRequest = providers::EmbeddingRequest;

// An embedding in the form the request asked for: its numbers (a value that is not finite is
// written as null), or, for "encoding_format": "base64", the Base64 text of their float32 bytes
// (providers::embedding_to_base64).
struct EmbeddingVector {
    std::variant<std::vector<float>, std::string> value{};
};

struct EmbeddingData {
    std::string object{};
    std::uint32_t index = 0;
    EmbeddingVector embedding{};
};

struct EmbeddingResponse {
    std::string object{};
    std::vector<EmbeddingData> data{};
    std::string model{};  // as the client sent it
    providers::EmbeddingUsage usage{};
};

}  // namespace trevalo::api

namespace trevalo::json {

// Written only.
template <>
struct Codec<api::EmbeddingVector> {
    static void write(Writer& writer, const api::EmbeddingVector& vector) {
        std::visit([&](const auto& form) { json::write(writer, form); }, vector.value);
    }
};

template <>
struct Record<api::EmbeddingData> {
    using T = api::EmbeddingData;
    static constexpr std::string_view name = "EmbeddingData";
    static constexpr auto fields = std::tuple{
        required("object", &T::object),
        required("index", &T::index),
        required("embedding", &T::embedding),
    };
};

template <>
struct Record<api::EmbeddingResponse> {
    using T = api::EmbeddingResponse;
    static constexpr std::string_view name = "EmbeddingResponse";
    static constexpr auto fields = std::tuple{
        required("object", &T::object),
        required("data", &T::data),
        required("model", &T::model),
        required("usage", &T::usage),
    };
};

}  // namespace trevalo::json

/*
 * Converts embedding vectors to and from Base64 text, and reads and writes the JSON form of an
 * embedding input. Both conversions work on each float's bit pattern, lowest byte first, using
 * shifts so that the machine's own byte order does not matter.
 */
#include "providers/embeddings.hpp"

#include <bit>
#include <cstddef>
#include <utility>

#include "json/variant.hpp"
#include "text/base64.hpp"

namespace trevalo::providers {

namespace {

constexpr std::size_t kFloatBytes = 4;

}  // namespace

std::string embedding_to_base64(std::span<const float> values) {
    std::string bytes;
    bytes.reserve(values.size() * kFloatBytes);
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (std::size_t i = 0; i < kFloatBytes; ++i) {
            // The shift binds tighter than the mask. 1.0f has the bits 0x3F800000 and is pushed as
            // 00 00 80 3F.
            bytes.push_back(static_cast<char>(bits >> (8 * i) & 0xFF));
        }
    }
    return text::encode_base64(bytes);
}

std::expected<std::vector<float>, std::string> embedding_from_base64(std::string_view text) {
    auto bytes = text::decode_base64(text);
    if (!bytes) return std::unexpected("invalid Base64 embedding: " + bytes.error().message);
    // The loop below reads four bytes a step, so 6 bytes would send it past the end. Zero bytes
    // pass and give an empty vector.
    if (bytes->size() % kFloatBytes != 0) {
        return std::unexpected("a Base64 embedding of " + std::to_string(bytes->size()) +
                               " bytes is no whole number of float32 values");
    }
    std::vector<float> values;
    values.reserve(bytes->size() / kFloatBytes);
    for (std::size_t at = 0; at < bytes->size(); at += kFloatBytes) {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < kFloatBytes; ++i) {
            // Going through unsigned char keeps a byte such as 0x80 at 128 where plain char is
            // signed.
            bits |= std::uint32_t{static_cast<unsigned char>((*bytes)[at + i])} << (8 * i);
        }
        values.push_back(std::bit_cast<float>(bits));
    }
    return values;
}

}  // namespace trevalo::providers

namespace trevalo::json {

Status Codec<providers::EmbeddingInput>::read(Reader& reader, providers::EmbeddingInput& out) {
    return read_untagged(
        reader, "EmbeddingInput",
        [&](Reader& r) {
            providers::EmbeddingInput::Single text;
            auto status = json::read(r, text);
            // Assigned only after a complete read, so a failed form leaves out untouched.
            if (status) out.value = std::move(text);
            return status;
        },
        [&](Reader& r) {
            providers::EmbeddingInput::Multiple texts;
            auto status = json::read(r, texts);
            if (status) out.value = std::move(texts);
            return status;
        });
}

void Codec<providers::EmbeddingInput>::write(Writer& writer,
                                             const providers::EmbeddingInput& value) {
    // The held alternative alone decides the form: a list of one text is still written as an
    // array.
    std::visit([&](const auto& form) { json::write(writer, form); }, value.value);
}

}  // namespace trevalo::json

#include "providers/embeddings.hpp"

#include <utility>

#include "json/variant.hpp"

namespace trevalo::json {

Status Codec<providers::EmbeddingInput>::read(Reader& reader, providers::EmbeddingInput& out) {
    return read_untagged(
        reader, "EmbeddingInput",
        [&](Reader& r) {
            providers::EmbeddingInput::Single text;
            auto status = json::read(r, text);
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
    std::visit([&](const auto& form) { json::write(writer, form); }, value.value);
}

}  // namespace trevalo::json

/*
 * Converts decoded upstream answers into the shared records, and reads embedding vectors in either
 * of their two JSON forms. The conversions run on rvalues and move strings and vectors across, so
 * a decoded answer is used up by its one conversion.
 */
#include "openai/wire.hpp"

#include <utility>

namespace trevalo::openai {
namespace {

using providers::ChatChoice;
using providers::ChatResponse;
using providers::ChatResponseChunk;
using providers::EmbeddingData;
using providers::EmbeddingResponse;
using providers::FunctionCallDelta;
using providers::SttResponse;
using providers::ToolCallDelta;

}  // namespace

ChatResponse ApiChatResponse::into_response() && {
    ChatResponse response;
    response.id = std::move(id);
    response.object = std::move(object);
    response.created = created;
    response.model = std::move(model);
    response.choices.reserve(choices.size());
    for (ApiChoice& choice : choices) {
        response.choices.push_back(ChatChoice{choice.index,
                                              std::move(choice.message).into_message(),
                                              std::move(choice.finish_reason)});
    }
    response.usage = usage;
    return response;
}

ChatResponseChunk StreamChunk::into_piece() && {
    ChatResponseChunk piece;
    piece.id = std::move(id);
    // A chunk without choices is valid: it still yields a piece with its id and any usage, but no
    // content or finish reason.
    if (!choices.empty()) {
        StreamChoice& first = choices.front();
        piece.content = std::move(first.delta.content);
        piece.finish_reason = std::move(first.finish_reason);
        if (first.delta.tool_calls) {
            // Engages the optional even for an empty list, so "no tool calls key" and "an empty
            // list" stay distinct in the piece.
            auto& deltas = piece.tool_calls.emplace();
            deltas.reserve(first.delta.tool_calls->size());
            for (StreamToolCall& call : *first.delta.tool_calls) {
                ToolCallDelta delta{call.index, std::move(call.id), std::move(call.type),
                                    std::nullopt};
                // A fragment without a function keeps nullopt, not a delta with empty fields.
                if (call.function) {
                    delta.function = FunctionCallDelta{std::move(call.function->name),
                                                       std::move(call.function->arguments)};
                }
                deltas.push_back(std::move(delta));
            }
        }
    }
    piece.usage = usage;
    return piece;
}

EmbeddingResponse ApiEmbeddingResponse::into_response() && {
    EmbeddingResponse response;
    response.object = std::move(object);
    response.model = std::move(model);
    response.usage = usage;
    response.data.reserve(data.size());
    // Items keep the upstream's order and their own index; nothing is sorted or checked against
    // the position.
    for (ApiEmbeddingData& item : data) {
        response.data.push_back(
            EmbeddingData{std::move(item.object), std::move(item.embedding.values), item.index});
    }
    return response;
}

SttResponse SttApiResponse::into_response() && {
    return SttResponse{std::move(text), std::move(language), duration};
}

}  // namespace trevalo::openai

namespace trevalo::json {

Status Codec<openai::ApiEmbedding>::read(Reader& reader, openai::ApiEmbedding& out) {
    // Peeking consumes nothing, so the list reader below still starts at the value's first token.
    // Every kind but a string goes there, and a wrong kind becomes that reader's error.
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::String) return json::read(reader, out.values);
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    auto values = providers::embedding_from_base64(token->string);
    // Text that does not decode is reported through the reader as a data error, and `out` is left
    // as it was.
    if (!values) return std::unexpected(reader.error(ErrorKind::Data, std::move(values.error())));
    out.values = std::move(*values);
    return {};
}

}  // namespace trevalo::json

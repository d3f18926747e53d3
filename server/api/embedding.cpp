/*
 * Answers an embedding request in one pass: it reads the body, counts the request and logs its
 * start, awaits the embedding service, then logs the outcome and replies. The model name and the
 * encoding choice are taken from the body before it moves to the service, and they shape the reply
 * afterwards.
 */
#include "api/embedding.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "api/client_left.hpp"
#include "api/handlers.hpp"
#include "api/log_target.hpp"
#include "api/rest_error.hpp"
#include "diag/log.hpp"
#include "http/json_body.hpp"
#include "logging/operation_logger.hpp"

namespace trevalo::api {

namespace {

using Clock = std::chrono::steady_clock;
using logging::OperationType;

// `base64`: the request asked for the "base64" encoding format.
EmbeddingResponse to_reply(providers::EmbeddingResponse answer, std::string model, bool base64) {
    EmbeddingResponse reply{
        .object = std::move(answer.object),
        .data = {},
        .model = std::move(model),
        .usage = answer.usage,
    };
    reply.data.reserve(answer.data.size());
    for (providers::EmbeddingData& item : answer.data) {
        EmbeddingVector vector;
        if (base64) {
            vector.value = providers::embedding_to_base64(item.embedding);
        } else {
            // `answer` was taken by value, so its floats can be moved out instead of copied.
            vector.value = std::move(item.embedding);
        }
        reply.data.push_back(EmbeddingData{
            .object = std::move(item.object), .index = item.index, .embedding = std::move(vector)});
    }
    return reply;
}

}  // namespace

boost::asio::awaitable<http::Response> create_embeddings(const AppState& state,
                                                         http::Request& request) {
    auto body = co_await http::read_json<CreateEmbeddingRequest>(request);
    // An unreadable body gets the reader's own response, before the request is counted or logged
    // here.
    if (!body) co_return std::move(body.error());

    state.metrics->record_request();
    std::string model = body->model;
    // Read now because the body is moved from below; a value other than exactly "base64" gives
    // plain numbers.
    const bool base64 = body->encoding_format == "base64";
    const Clock::time_point start = Clock::now();
    const std::string message = "Embedding request for " + model;
    state.operation_logger->log_start(OperationType::Embedding, model, message);

    providers::EmbeddingRequest embedding = std::move(*body);
    // Holding this pointer keeps the service alive across the await, even if the state lets go of
    // it meanwhile.
    const std::shared_ptr<const service::EmbeddingService> service =
        state.embedding_service->copy();
    auto answer = co_await service->create_embeddings(std::move(embedding));
    if (!answer) {
        // Checked only after a failure: an answer that did arrive takes the normal path even if
        // the client has gone. An abandoned request stays counted, with its start logged but no
        // closing record.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (client_left(cancellation)) co_return abandoned();
        const std::string text = answer.error().to_string();
        state.operation_logger->log_error(OperationType::Embedding, model, text,
                                          logging::elapsed_ms(start));
        state.metrics->record_error();
        TREVALO_LOG_ERROR(kEmbeddingLogTarget, "Embedding error: {}", text);
        co_return server_error(text);
    }
    // Has to come before the moves below, which take the contents of `answer` and `model`.
    state.operation_logger->log_complete(OperationType::Embedding, model,
                                         logging::elapsed_ms(start), answer->usage.prompt_tokens,
                                         std::nullopt, std::nullopt, std::nullopt);
    const EmbeddingResponse reply = to_reply(std::move(*answer), std::move(model), base64);
    co_return http::Response::json(200, json::encode(reply));
}

}  // namespace trevalo::api

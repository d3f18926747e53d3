/*
 * Answers the admin RPC calls for listing models, chat, speech, transcription and embeddings. The
 * four coroutine handlers share one path: read the JSON params into a provider request, take a
 * shared pointer to the service, await it, and build the JSON result. Bad params are answered with
 * an invalid-params error before a service is called, and a provider's failure becomes an internal
 * error. Speech also drains a stream of audio blocks into one string, while the model list comes
 * straight from the registry without awaiting anything.
 */
#include "api/admin/ai.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/chat.hpp"
#include "api/client_left.hpp"
#include "json/value.hpp"
#include "providers/types.hpp"
#include "rpc/params.hpp"
#include "text/base64.hpp"

namespace trevalo::api::admin {

namespace {

using rpc::RpcError;
using rpc::RpcResult;

// --- Reading params ---------------------------------------------------------------------------

// Any JSON number as a 32-bit float. Integers convert straight to float, as the REST bodies'
// reader does: going through double could round twice.
std::optional<float> number_f32(const rpc::Params& params, std::string_view name) {
    const nlohmann::json* value = params.get(name);
    if (value == nullptr) return std::nullopt;
    // Unsigned is tested first because `is_number_integer` is true for unsigned values as well,
    // and one above the signed 64-bit range would not survive the conversion below.
    if (value->is_number_unsigned()) return static_cast<float>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<float>(value->get<std::int64_t>());
    if (value->is_number_float()) return static_cast<float>(value->get<double>());
    // A value of another type reads as absent rather than as an error: a temperature given as the
    // string "0.7" is ignored.
    return std::nullopt;
}

// The text elements of an array, in order; the others are skipped.
std::vector<std::string> texts_of(const nlohmann::json& array) {
    std::vector<std::string> out;
    for (const nlohmann::json& element : array) {
        // `["a", 1, "b"]` gives "a" and "b". An array without strings gives an empty list, which
        // callers do not treat as an error.
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

RpcError required(std::string_view name) {
    return RpcError::invalid_params("'" + std::string(name) + "' parameter required");
}

// Only the exact lower-case names other than "user" pick a role; anything else is the user.
providers::Role role_of(const std::optional<std::string>& role) {
    // An empty optional compares unequal to every name, so a missing role also ends as the user,
    // as does "System" with a capital.
    if (role == "system") return providers::Role::System;
    if (role == "assistant") return providers::Role::Assistant;
    if (role == "tool") return providers::Role::Tool;
    return providers::Role::User;
}

// An element that is not an object reads as a user message without content.
providers::Message read_message(const nlohmann::json& element) {
    const rpc::Params fields(element);
    providers::Message message{.role = role_of(fields.text("role"))};
    if (auto content = fields.text("content")) {
        message.content = providers::MessageContent{std::move(*content)};
    }
    message.name = fields.text("name");
    message.tool_call_id = fields.text("tool_call_id");
    return message;
}

// Tools are read by the same reader as in a REST body; a value it refuses (anything but a list
// of tools, null included) leaves them out.
std::optional<std::vector<providers::Tool>> read_tools(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    auto tools = json::decode_value<std::vector<providers::Tool>>(*value);
    if (!tools) return std::nullopt;
    return std::move(*tools);
}

// Only `model` and `messages` are required, and an empty `messages` array passes. The optional
// settings are left unset when they are missing or unusable. `stream` is fixed to false because
// the handler awaits one whole answer, so a `stream` param has no effect.
std::expected<providers::ChatRequest, RpcError> read_chat_request(const rpc::Params& params) {
    auto model = params.text("model");
    if (!model) return std::unexpected(required("model"));
    const nlohmann::json* messages = params.get("messages");
    if (messages == nullptr || !messages->is_array()) {
        return std::unexpected(RpcError::invalid_params("'messages' array required"));
    }
    providers::ChatRequest request{
        .model = std::move(*model),
        .messages = {},
        .temperature = number_f32(params, "temperature"),
        .top_p = number_f32(params, "top_p"),
        .max_tokens = params.count_u32("max_tokens"),
        .stream = false,
        .tools = read_tools(params.get("tools")),
    };
    request.messages.reserve(messages->size());
    for (const nlohmann::json& element : *messages) {
        request.messages.push_back(read_message(element));
    }
    // Only an array sets the stop texts; a single string is passed over and the field keeps its
    // default.
    if (const nlohmann::json* stop = params.get("stop"); stop != nullptr && stop->is_array()) {
        request.stop = texts_of(*stop);
    }
    // Held as given, a JSON null included.
    if (const nlohmann::json* choice = params.get("tool_choice")) request.tool_choice = *choice;
    return request;
}

// The required fields are checked in the order model, input, voice, and the error names the first
// one missing. The optional `response_format` stays unset here; the "mp3" default is applied by
// the handler, for its result only.
std::expected<providers::TtsRequest, RpcError> read_tts_request(const rpc::Params& params) {
    auto model = params.text("model");
    if (!model) return std::unexpected(required("model"));
    auto input = params.text("input");
    if (!input) return std::unexpected(required("input"));
    auto voice = params.text("voice");
    if (!voice) return std::unexpected(required("voice"));
    return providers::TtsRequest{
        .model = std::move(*model),
        .input = std::move(*input),
        .voice = std::move(*voice),
        .response_format = params.text("response_format"),
        .speed = number_f32(params, "speed"),
    };
}

std::expected<providers::SttRequest, RpcError> read_stt_request(const rpc::Params& params) {
    auto model = params.text("model");
    if (!model) return std::unexpected(required("model"));
    const auto encoded = params.text("audio_base64");
    if (!encoded) return std::unexpected(required("audio_base64"));
    // The audio travels inside the JSON as base64 text, so it is decoded whole before the request
    // is built. Malformed text is the caller's mistake and is answered as invalid params, with the
    // decoder's message.
    auto audio = text::decode_base64(*encoded);
    if (!audio) {
        return std::unexpected(
            RpcError::invalid_params("Invalid base64: " + audio.error().message));
    }
    // The decoded bytes are moved, not copied, into a shared constant string. A missing `filename`
    // becomes "audio.mp3" whatever the audio holds, and `response_format` is always left unset, so
    // a param of that name has no effect.
    return providers::SttRequest{
        .file = std::make_shared<const std::string>(std::move(*audio)),
        .file_name = params.text("filename").value_or("audio.mp3"),
        .model = std::move(*model),
        .language = params.text("language"),
        .prompt = params.text("prompt"),
        .response_format = std::nullopt,
        .temperature = number_f32(params, "temperature"),
    };
}

std::expected<providers::EmbeddingRequest, RpcError> read_embedding_request(
    const rpc::Params& params) {
    auto model = params.text("model");
    if (!model) return std::unexpected(required("model"));
    const nlohmann::json* input = params.get("input");
    providers::EmbeddingInput texts;
    // A lone string is kept as a string and an array becomes a list, so the two forms stay
    // distinct in the request. Non-text elements are dropped: `[1, 2]` passes as an empty list,
    // while a number, an object or null in place of the input is refused.
    if (input != nullptr && input->is_string()) {
        texts.value = input->get<std::string>();
    } else if (input != nullptr && input->is_array()) {
        texts.value = texts_of(*input);
    } else {
        return std::unexpected(
            RpcError::invalid_params("'input' must be a string or array of strings"));
    }
    return providers::EmbeddingRequest{
        .model = std::move(*model),
        .input = std::move(texts),
        .encoding_format = params.text("encoding_format"),
        .dimensions = params.count_u32("dimensions"),
        .user = std::nullopt,
    };
}

// --- Building results -------------------------------------------------------------------------

// The message's text: the text parts joined (images skipped); null without any text.
nlohmann::json content_text(const std::optional<providers::MessageContent>& content) {
    // Null and the empty string mean different things here: null says there was no text at all,
    // while a text part that is empty still gives "".
    if (!content) return nullptr;
    if (const auto* text = std::get_if<providers::MessageContent::Text>(&content->value)) {
        return *text;
    }
    std::string joined;
    bool any = false;
    // The variant must hold parts by now, or `std::get` throws. The parts "Hel", an image and "lo"
    // give "Hello", with no separator between them.
    for (const providers::ContentPart& part :
         std::get<providers::MessageContent::Parts>(content->value)) {
        if (const auto* piece = std::get_if<providers::ContentPart::Text>(&part.value)) {
            joined += piece->text;
            any = true;
        }
    }
    // `any` is needed because an empty `joined` cannot tell empty text from no text.
    return any ? nlohmann::json(std::move(joined)) : nlohmann::json();
}

// A missing value is written as null instead of being left out, so the keys of a result do not
// depend on what the provider sent.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
}

nlohmann::json transcription_result(const providers::SttResponse& response) {
    return nlohmann::json{
        {"duration",
         response.duration ? json::number_or_null(*response.duration) : nlohmann::json()},
        {"language", text_or_null(response.language)},
        {"text", response.text},
    };
}

// Each vector keeps the index the service gave it, and the entries stay in the order of the
// response; nothing is sorted or renumbered here.
nlohmann::json embedding_result(const providers::EmbeddingResponse& response) {
    nlohmann::json data = nlohmann::json::array();
    for (const providers::EmbeddingData& item : response.data) {
        nlohmann::json values = nlohmann::json::array();
        for (const float value : item.embedding) values.push_back(json::number_or_null(value));
        data.push_back(nlohmann::json{
            {"embedding", std::move(values)}, {"index", item.index}, {"object", item.object}});
    }
    return nlohmann::json{
        {"data", std::move(data)},
        {"model", response.model},
        {"object", response.object},
        {"usage",
         {{"prompt_tokens", response.usage.prompt_tokens},
          {"total_tokens", response.usage.total_tokens}}},
    };
}

// The kind of the provider's failure survives only in the message text, since the RPC error is an
// internal error in each case.
RpcError service_failure(const providers::ProviderError& error) {
    return RpcError::internal_error(error.to_string());
}

// What a call answers once its client has left: the connection never sends it.
RpcError abandoned_call() {
    return RpcError::internal_error("Request abandoned");
}

}  // namespace

// Flattens a chat answer into the RPC result. The answer's route supplies the provider, the model
// name under `original_model` and the backend from which the cost is worked out; the rest comes
// from the provider's response.
nlohmann::json chat_result(const service::ChatAnswer& answer) {
    const providers::ChatResponse& response = answer.response;
    const registry::Backend& backend = answer.route.backend;
    nlohmann::json choices = nlohmann::json::array();
    for (const providers::ChatChoice& choice : response.choices) {
        choices.push_back(nlohmann::json{
            {"finish_reason", text_or_null(choice.finish_reason)},
            {"index", choice.index},
            {"message",
             {{"content", content_text(choice.message.content)},
              {"role", providers::json_text(choice.message.role)}}},
        });
    }
    // Stays null when the provider reported no usage. The cost below is still asked for then, as
    // `chat_cost` takes the optional itself.
    nlohmann::json usage;
    if (response.usage) {
        usage = nlohmann::json{{"completion_tokens", response.usage->completion_tokens},
                               {"prompt_tokens", response.usage->prompt_tokens},
                               {"total_tokens", response.usage->total_tokens}};
    }
    // The first choice's text and finish reason, for callers that want just the answer.
    nlohmann::json content;
    nlohmann::json finish_reason;
    // `front()` on an empty array is undefined, so without choices both shortcuts stay null. They
    // are copied now because `choices` is moved into the result below.
    if (!choices.empty()) {
        content = choices.front()["message"]["content"];
        finish_reason = choices.front()["finish_reason"];
    }
    return nlohmann::json{
        {"choices", std::move(choices)},
        {"content", std::move(content)},
        {"finish_reason", std::move(finish_reason)},
        {"id", response.id},
        {"model", response.model},
        {"usage", std::move(usage)},
        {"x_trevalo",
         {{"cost", json::number_or_null(chat_cost(response.usage, backend).total_cost)},
          {"original_model", answer.route.original_model},
          {"provider", backend.provider}}},
    };
}

RpcResult handle_ai_models(const AppState& state) {
    // The list is built inside the callback, while the registry handle it is lent is in use, and
    // only the finished JSON leaves it.
    return state.registry->read([](const registry::RegistryHandle& registry) -> RpcResult {
        // Taken once per call, so the listed models share one `created` value: the time of this
        // call in seconds, not a date belonging to the model.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        nlohmann::json data = nlohmann::json::array();
        // Without a registry the answer is an empty list, not an error.
        if (registry) {
            for (const registry::ModelInfo& model : registry->list_models()) {
                data.push_back(nlohmann::json{{"created", now},
                                              {"id", model.id},
                                              {"object", "model"},
                                              {"owned_by", "trevalo"}});
            }
        }
        return nlohmann::json{{"data", std::move(data)}, {"object", "list"}};
    });
}

// `params` is taken by value so that it lives in the coroutine frame across the awaits. `state` is
// only a reference, so the caller must keep it alive until the coroutine has finished.
boost::asio::awaitable<RpcResult> handle_ai_chat(const AppState& state, nlohmann::json params) {
    auto request = read_chat_request(rpc::Params(params));
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The strategy is copied out of the configuration before the await; a later change of the
    // configuration does not affect this call.
    const config::RoutingStrategy strategy =
        state.config->read([](const config::Config& config) { return config.routing_strategy; });
    // This local shared pointer keeps the service alive during the await, even if the state is
    // given another one meanwhile. The other handlers hold theirs for the same reason.
    const std::shared_ptr<const service::ChatService> service = state.chat_service->copy();
    auto answer = co_await service->chat(std::move(*request), strategy);
    if (!answer) co_return std::unexpected(service_failure(answer.error()));
    co_return chat_result(*answer);
}

boost::asio::awaitable<RpcResult> handle_ai_tts(const AppState& state, nlohmann::json params) {
    auto request = read_tts_request(rpc::Params(params));
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Read before the request is moved into the service. The default is only the label in the
    // result; the request itself goes on without a format.
    std::string format = request->response_format.value_or("mp3");
    const std::shared_ptr<const service::TtsService> service = state.tts_service->copy();
    // Success here means only that the audio stream has been opened. Failures while it is being
    // produced arrive later, as items of that stream.
    auto audio = co_await service->create_speech(std::move(*request));
    if (!audio) co_return std::unexpected(service_failure(audio.error()));
    // The whole answer, or the message of its first block that failed.
    std::string bytes;
    for (;;) {
        // Checked before each await, which would throw once the request is cancelled.
        if (client_left(co_await boost::asio::this_coro::cancellation_state)) {
            co_return std::unexpected(abandoned_call());
        }
        std::optional<providers::SpeechItem> item = co_await (*audio)->next();
        // An item has three outcomes: no value ends the audio, an error ends the call, and a block
        // is appended.
        if (!item) break;
        // The blocks gathered so far are dropped with the error, so the caller gets either the
        // whole audio or none.
        if (!item->has_value()) {
            co_return std::unexpected(RpcError::internal_error(std::move(item->error())));
        }
        // The block is a pointer and may be null, in which case it adds nothing.
        if (const providers::SharedBytes& block = **item) bytes += *block;
    }
    // Encoded in one go at the end: encoding block by block could put padding in the middle.
    // Blocks of 4 and 2 bytes would each end in "=", while the 6 bytes together need no padding.
    co_return nlohmann::json{{"audio_base64", text::encode_base64(bytes)},
                             {"format", std::move(format)}};
}

boost::asio::awaitable<RpcResult> handle_ai_transcribe(const AppState& state,
                                                       nlohmann::json params) {
    // The base64 text stays in `params` until the coroutine ends, so it and the decoded audio are
    // both in memory while the service works.
    auto request = read_stt_request(rpc::Params(params));
    if (!request) co_return std::unexpected(std::move(request.error()));
    const std::shared_ptr<const service::SttService> service = state.stt_service->copy();
    auto result = co_await service->create_transcription(std::move(*request));
    if (!result) co_return std::unexpected(service_failure(result.error()));
    co_return transcription_result(*result);
}

boost::asio::awaitable<RpcResult> handle_ai_embed(const AppState& state, nlohmann::json params) {
    // The reader's result owns its texts, so the request can be moved into the service below
    // without referring back to `params`.
    auto request = read_embedding_request(rpc::Params(params));
    if (!request) co_return std::unexpected(std::move(request.error()));
    const std::shared_ptr<const service::EmbeddingService> service =
        state.embedding_service->copy();
    auto answer = co_await service->create_embeddings(std::move(*request));
    if (!answer) co_return std::unexpected(service_failure(answer.error()));
    co_return embedding_result(*answer);
}

}  // namespace trevalo::api::admin

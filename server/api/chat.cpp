/*
 * Serves chat completions: it reads the body, counts and logs the request, then answers it whole
 * or as an event stream. Both branches read the routing strategy, copy the service pointer and
 * await the service; on failure they check whether the client has left before recording an error.
 * The whole answer logs its own completion with tokens and cost, while the streaming branch passes
 * the start time and the logger on with the stream body.
 */
#include "api/chat.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "api/chat_stream.hpp"
#include "api/client_left.hpp"
#include "api/handlers.hpp"
#include "api/log_target.hpp"
#include "api/rest_error.hpp"
#include "diag/log.hpp"
#include "http/json_body.hpp"
#include "logging/operation_logger.hpp"
#include "text/concat.hpp"

namespace trevalo::api {

namespace {

using Clock = std::chrono::steady_clock;
using logging::OperationType;

// Copies the one setting out, so the configuration lock is not held while the provider is awaited.
config::RoutingStrategy routing_strategy(const AppState& state) {
    return state.config->read([](const config::Config& config) { return config.routing_strategy; });
}

// The error path of both branches: a failed record, the error counter, one ERROR line, 500.
http::Response chat_failure(const AppState& state, std::string_view model, Clock::time_point start,
                            std::string_view text, std::string_view what) {
    // `what` appears only in the diagnostic line; the operation record and the client get `text`
    // alone.
    state.operation_logger->log_error(OperationType::Chat, model, text, logging::elapsed_ms(start));
    state.metrics->record_error();
    TREVALO_LOG_ERROR(kChatLogTarget, "{}: {}", what, text);
    return server_error(text);
}

// The request as for ChatService::chat: kept by the caller until the call completes.
boost::asio::awaitable<http::Response> handle_non_streaming(const AppState& state,
                                                            providers::ChatRequest&& request,
                                                            std::string model,
                                                            Clock::time_point start) {
    const config::RoutingStrategy strategy = routing_strategy(state);
    // The copied pointer keeps this service alive across the wait, even if a key change swaps a
    // new one into the state meanwhile.
    const std::shared_ptr<const service::ChatService> service = state.chat_service->copy();
    auto answer = co_await service->chat(std::move(request), strategy);
    if (!answer) {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        // Returns ahead of chat_failure, so a call whose client has gone adds no failed record and
        // does not raise the error counter.
        if (client_left(cancellation)) co_return abandoned();
        co_return chat_failure(state, model, start, answer.error().to_string(), "Chat error");
    }

    // Copied out first, because the next statement moves the response away and the log call below
    // still needs the token counts.
    const std::optional<providers::Usage> usage = answer->response.usage;
    const OpenAIChatResponse reply =
        make_chat_response(std::move(answer->response), answer->route, model);
    // Without usage the token counts are logged as absent, not as zero. Dereferencing `x_trevalo`
    // relies on make_chat_response filling it for every reply.
    state.operation_logger->log_complete(
        OperationType::Chat, model, logging::elapsed_ms(start),
        usage ? std::optional(usage->prompt_tokens) : std::nullopt,
        usage ? std::optional(usage->completion_tokens) : std::nullopt,
        reply.x_trevalo->cost.total_cost, answer->route.backend.provider);
    co_return http::Response::json(200, json::encode(reply));
}

boost::asio::awaitable<http::Response> handle_streaming(const AppState& state,
                                                        providers::ChatRequest&& request,
                                                        std::string model, Clock::time_point start,
                                                        ChatOptions options) {
    const config::RoutingStrategy strategy = routing_strategy(state);
    const std::shared_ptr<const service::ChatService> service = state.chat_service->copy();
    auto stream = co_await service->chat_stream(std::move(request), strategy);
    if (!stream) {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (client_left(cancellation)) co_return abandoned();
        co_return chat_failure(state, model, start, stream.error().to_string(),
                               "Chat stream error");
    }

    // Wall-clock seconds since the Unix epoch, for the client to read. `start` comes from the
    // steady clock and serves only to measure elapsed time, so the two cannot replace each other.
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // `model` is copied in, not moved, because the failure path below still names it.
    ChatEventStream body{
        .chunks = std::move(stream->receiver),
        .request_model = model,
        .provider = stream->route.backend.provider,
        .response_model = stream->route.original_model,
        .created = static_cast<std::int64_t>(created),
        .start = start,
        .operation_logger = state.operation_logger,
    };
    // A stream that fails before its first event is answered as a failed call: nothing was
    // streamed yet, so the client gets the error itself rather than an empty 200.
    auto answer = co_await open_chat_event_stream(std::move(body), options.keep_alive);
    // Opening the stream is a second wait during which the client may leave, so the check is made
    // again before a failure is recorded.
    if (!answer) {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (client_left(cancellation)) co_return abandoned();
        co_return chat_failure(state, model, start, answer.error(), "Chat stream error");
    }
    co_return std::move(*answer);
}

}  // namespace

// Backend costs are prices per million tokens. With 2000 prompt tokens at 3.0 and 500 completion
// tokens at 12.0, input and output come to 0.006 each and the total to 0.012. Without usage the
// breakdown stays empty.
CostBreakdown chat_cost(const std::optional<providers::Usage>& usage,
                        const registry::Backend& backend) {
    if (!usage) return {};
    // Divided first, then multiplied: the order fixes the last bits of the result.
    const double input =
        static_cast<double>(usage->prompt_tokens) / 1'000'000.0 * backend.input_cost;
    const double output =
        static_cast<double>(usage->completion_tokens) / 1'000'000.0 * backend.output_cost;
    return {.input_cost = input, .output_cost = output, .total_cost = input + output};
}

OpenAIChatResponse make_chat_response(providers::ChatResponse response, const service::Route& route,
                                      std::string model) {
    // Initializers run in the order written: `model` is copied for the reply before it is moved
    // into `original_model`. Both carry the name passed in, while `provider_model` holds the
    // backend's own id.
    OpenAIChatResponse reply{
        .id = std::move(response.id),
        .object = std::move(response.object),
        .created = response.created,
        .model = model,
        .choices = {},
        .usage = response.usage,
        .x_trevalo =
            TrevaloExtension{
                .provider = route.backend.provider,
                .original_model = std::move(model),
                .provider_model = route.backend.model_id,
                .cost = chat_cost(response.usage, route.backend),
            },
    };
    reply.choices.reserve(response.choices.size());
    // Taken by non-const reference so that text and tool calls are moved out, which is allowed
    // because `response` was passed by value.
    for (providers::ChatChoice& choice : response.choices) {
        reply.choices.push_back(OpenAIChoice{
            .index = choice.index,
            .message = OpenAIMessage{.role = choice.message.role,
                                     .content = std::move(choice.message.content),
                                     .tool_calls = std::move(choice.message.tool_calls)},
            .finish_reason = std::move(choice.finish_reason),
        });
    }
    return reply;
}

boost::asio::awaitable<http::Response> chat_completions(const AppState& state,
                                                        http::Request& request,
                                                        ChatOptions options) {
    auto body = co_await http::read_json<OpenAIChatRequest>(request);
    // A body that cannot be read is answered before the request counter and the start record, so
    // it leaves no trace in either.
    if (!body) co_return std::move(body.error());
    // Refers into `body`, which lives in this coroutine's frame. The branches take the request by
    // rvalue reference and are awaited here, so it outlives them.
    providers::ChatRequest& chat = *body;

    state.metrics->record_request();
    std::string model = chat.model;
    // Taken after the body has been read, so logged durations leave out the time the client needed
    // to send it.
    const Clock::time_point start = Clock::now();
    const std::string message = text::concat({"Chat request for ", model});
    state.operation_logger->log_start(OperationType::Chat, model, message);

    // A missing `stream` field means the same as false.
    if (chat.stream.value_or(false)) {
        co_return co_await handle_streaming(state, std::move(chat), std::move(model), start,
                                            options);
    }
    co_return co_await handle_non_streaming(state, std::move(chat), std::move(model), start);
}

boost::asio::awaitable<http::Response> chat_completions(const AppState& state,
                                                        http::Request& request) {
    // A local is enough although this function returns before the work is done: the other overload
    // takes the options by value, so its coroutine keeps its own copy.
    const ChatOptions options{};
    return chat_completions(state, request, options);
}

}  // namespace trevalo::api

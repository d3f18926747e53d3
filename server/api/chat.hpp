#pragma once

// POST /v1/chat/completions: one JSON answer priced from the backend that served it, or an event
// stream (chat_stream.hpp). Exactly one upstream call per request: no retry, no fallback.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/sse.hpp"
#include "json/codec.hpp"
#include "providers/types.hpp"
#include "registry/types.hpp"
#include "service/chat.hpp"

namespace trevalo::api {

// The request body; its reader names the record "OpenAIChatRequest".
using OpenAIChatRequest = providers::ChatRequest;

struct ChatOptions {
    // Silence after which a streamed answer sends a keep-alive comment.
    std::chrono::steady_clock::duration keep_alive = http::kKeepAliveInterval;
};

// chat_completions with the stream's timing made explicit (tests shorten it).
boost::asio::awaitable<http::Response> chat_completions(const AppState& state,
                                                        http::Request& request,
                                                        ChatOptions options);

// US dollars.
struct CostBreakdown {
    double input_cost = 0.0;
    double output_cost = 0.0;
    double total_cost = 0.0;
};

// Each count over one million times the backend's price per million; all 0 without usage.
CostBreakdown chat_cost(const std::optional<providers::Usage>& usage,
                        const registry::Backend& backend);

struct TrevaloExtension {
    std::string provider{};        // the serving provider instance
    std::string original_model{};  // as the client sent it
    std::string provider_model{};  // the upstream model id
    CostBreakdown cost{};
};

struct OpenAIMessage {
    providers::Role role = providers::Role::Assistant;
    std::optional<providers::MessageContent> content{};
    std::optional<std::vector<providers::ToolCall>> tool_calls{};
};

struct OpenAIChoice {
    std::uint32_t index = 0;
    OpenAIMessage message{};
    std::optional<std::string> finish_reason{};  // written as null when absent
};

struct OpenAIChatResponse {
    std::string id{};
    std::string object{};
    std::int64_t created = 0;
    std::string model{};
    std::vector<OpenAIChoice> choices{};
    std::optional<providers::Usage> usage{};  // left out when absent
    std::optional<TrevaloExtension> x_trevalo{};
};

// The answer as the client sees it: `model` is the name it sent, the extension names the backend.
OpenAIChatResponse make_chat_response(providers::ChatResponse response, const service::Route& route,
                                      std::string model);

}  // namespace trevalo::api

namespace trevalo::json {

template <>
struct Record<api::CostBreakdown> {
    using T = api::CostBreakdown;
    static constexpr std::string_view name = "CostBreakdown";
    static constexpr auto fields = std::tuple{
        required("input_cost", &T::input_cost),
        required("output_cost", &T::output_cost),
        required("total_cost", &T::total_cost),
    };
};

template <>
struct Record<api::TrevaloExtension> {
    using T = api::TrevaloExtension;
    static constexpr std::string_view name = "TrevaloExtension";
    static constexpr auto fields = std::tuple{
        required("provider", &T::provider),
        required("original_model", &T::original_model),
        required("provider_model", &T::provider_model),
        required("cost", &T::cost),
    };
};

template <>
struct Record<api::OpenAIMessage> {
    using T = api::OpenAIMessage;
    static constexpr std::string_view name = "OpenAIMessage";
    static constexpr auto fields = std::tuple{
        required("role", &T::role),
        optional("content", &T::content),
        optional("tool_calls", &T::tool_calls),
    };
};

template <>
struct Record<api::OpenAIChoice> {
    using T = api::OpenAIChoice;
    static constexpr std::string_view name = "OpenAIChoice";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        required("message", &T::message),
        nullable("finish_reason", &T::finish_reason),
    };
};

template <>
struct Record<api::OpenAIChatResponse> {
    using T = api::OpenAIChatResponse;
    static constexpr std::string_view name = "OpenAIChatResponse";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("object", &T::object),
        required("created", &T::created),
        required("model", &T::model),
        required("choices", &T::choices),
        optional("usage", &T::usage),
        nullable("x_trevalo", &T::x_trevalo),
    };
};

}  // namespace trevalo::json

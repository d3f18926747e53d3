#pragma once

// Function calling records. The gateway does not interpret them: it reads them from chat
// requests and upstream answers and writes them on unchanged (unknown members are dropped).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/value.hpp"

namespace trevalo::providers {

struct FunctionDefinition {
    std::string name{};
    std::optional<std::string> description{};
    // A held JSON schema; never a JSON null (null reads as absent).
    std::optional<nlohmann::json> parameters{};

    friend bool operator==(const FunctionDefinition&, const FunctionDefinition&) = default;
};

// A tool offered to the model; `type` is free text, passed through unchecked.
struct Tool {
    std::string type{};
    FunctionDefinition function{};

    friend bool operator==(const Tool&, const Tool&) = default;
};

struct FunctionCall {
    std::string name{};
    // JSON-encoded text, kept as text (never expanded into an object).
    std::string arguments{};

    friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

// A call that the model asked for.
struct ToolCall {
    std::string id{};
    std::string type{};
    FunctionCall function{};

    void serialize(json::Writer& writer) const;

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

}  // namespace trevalo::providers

namespace trevalo::json {

template <>
struct Record<providers::FunctionDefinition> {
    using T = providers::FunctionDefinition;
    static constexpr std::string_view name = "FunctionDefinition";
    static constexpr auto fields = std::tuple{
        required("name", &T::name),
        optional("description", &T::description),
        optional("parameters", &T::parameters),
    };
};

template <>
struct Record<providers::Tool> {
    using T = providers::Tool;
    static constexpr std::string_view name = "Tool";
    static constexpr auto fields = std::tuple{
        required("type", &T::type),
        required("function", &T::function),
    };
};

template <>
struct Record<providers::FunctionCall> {
    using T = providers::FunctionCall;
    static constexpr std::string_view name = "FunctionCall";
    static constexpr auto fields = std::tuple{
        required("name", &T::name),
        required("arguments", &T::arguments),
    };
};

template <>
struct Record<providers::ToolCall> {
    using T = providers::ToolCall;
    static constexpr std::string_view name = "ToolCall";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("type", &T::type),
        required("function", &T::function),
    };
};

}  // namespace trevalo::json

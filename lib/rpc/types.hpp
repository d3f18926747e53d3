#pragma once

// The JSON-RPC 2.0 envelope of the admin API: one request object in, one response object out,
// and the failure of a method handler. Batches are not part of this API.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/value.hpp"

namespace trevalo::rpc {

struct JsonRpcRequest {
    std::string jsonrpc;  // any text; never looked at
    std::string method;
    std::optional<nlohmann::json> params;  // absent or null: the handler gets {}
    std::optional<nlohmann::json> id;      // absent or null: the reply has no id

    bool operator==(const JsonRpcRequest&) const = default;
};

struct RpcErrorBody {
    std::int32_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    bool operator==(const RpcErrorBody&) const = default;
};

struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    std::optional<nlohmann::json> id;
    std::optional<nlohmann::json> result;
    std::optional<RpcErrorBody> error;

    bool operator==(const JsonRpcResponse&) const = default;
};

// The failure of a method handler. The JSON-RPC code is -32601 minus the kind's number.
struct RpcError {
    enum class Kind : std::int32_t { MethodNotFound = 0, InvalidParams = 1, InternalError = 2 };

    Kind kind = Kind::InternalError;
    std::string message;

    static RpcError method_not_found(std::string message) {
        return {Kind::MethodNotFound, std::move(message)};
    }
    static RpcError invalid_params(std::string message) {
        return {Kind::InvalidParams, std::move(message)};
    }
    static RpcError internal_error(std::string message) {
        return {Kind::InternalError, std::move(message)};
    }

    std::int32_t code() const noexcept { return -32601 - static_cast<std::int32_t>(kind); }

    bool operator==(const RpcError&) const = default;
};

// What a method handler answers: its result value, or its failure.
using RpcResult = std::expected<nlohmann::json, RpcError>;

// The reply to a request with `id` (absent for none) whose method answered `outcome`.
JsonRpcResponse make_response(std::optional<nlohmann::json> id, RpcResult outcome);

}  // namespace trevalo::rpc

namespace trevalo::json {

// A request is read from an object only. The record rules would also read one from an array of
// its fields; here an array is a batch, which this API refuses as a body of the wrong shape.
template <>
struct Codec<rpc::JsonRpcRequest> {
    static Status read(Reader& reader, rpc::JsonRpcRequest& out);
    static void write(Writer& writer, const rpc::JsonRpcRequest& value);
};

template <>
struct Record<rpc::RpcErrorBody> {
    static constexpr std::string_view name = "RpcErrorBody";
    static constexpr auto fields = std::tuple{
        required("code", &rpc::RpcErrorBody::code),
        required("message", &rpc::RpcErrorBody::message),
        optional("data", &rpc::RpcErrorBody::data),
    };
};

template <>
struct Record<rpc::JsonRpcResponse> {
    static constexpr std::string_view name = "JsonRpcResponse";
    static constexpr auto fields = std::tuple{
        required("jsonrpc", &rpc::JsonRpcResponse::jsonrpc),
        optional("id", &rpc::JsonRpcResponse::id),
        optional("result", &rpc::JsonRpcResponse::result),
        optional("error", &rpc::JsonRpcResponse::error),
    };
};

}  // namespace trevalo::json

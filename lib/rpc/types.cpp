/*
 * Reads and writes the request envelope and wraps a handler's outcome in a response. Both
 * directions of the request codec use the one field table, so a field added there is read and
 * written alike. The table is applied on reading only after a peek has shown an object.
 */
#include "rpc/types.hpp"

#include <utility>

namespace trevalo::rpc {

namespace {

// The record form of a request, used once the value is known to be an object.
struct RequestFields {
    static constexpr auto fields = std::tuple{
        json::required("jsonrpc", &JsonRpcRequest::jsonrpc),
        json::required("method", &JsonRpcRequest::method),
        json::optional("params", &JsonRpcRequest::params),
        json::optional("id", &JsonRpcRequest::id),
    };
};

constexpr std::string_view kRequestName = "JsonRpcRequest";

}  // namespace

JsonRpcResponse make_response(std::optional<nlohmann::json> id, RpcResult outcome) {
    JsonRpcResponse response;
    response.id = std::move(id);
    if (outcome) {
        response.result = std::move(*outcome);
    } else {
        // The code is worked out from the kind, so an InvalidParams failure gives -32601 - 1 =
        // -32602. Each response gets either a result or an error, never both.
        response.error = RpcErrorBody{.code = outcome.error().code(),
                                      .message = std::move(outcome.error().message),
                                      .data = std::nullopt};
    }
    return response;
}

}  // namespace trevalo::rpc

namespace trevalo::json {

Status Codec<rpc::JsonRpcRequest>::read(Reader& reader, rpc::JsonRpcRequest& out) {
    // Peeking leaves the token in place, so either read_record or next() below still starts at the
    // value's first token.
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::Object) {
        return detail::read_record(reader, out, rpc::kRequestName, rpc::RequestFields::fields);
    }
    // Anything else, a batch included, is refused without looking inside.
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    return std::unexpected(detail::expected_struct(reader, *token, rpc::kRequestName));
}

void Codec<rpc::JsonRpcRequest>::write(Writer& writer, const rpc::JsonRpcRequest& value) {
    detail::write_record(writer, value, rpc::RequestFields::fields);
}

}  // namespace trevalo::json

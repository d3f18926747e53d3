/*
 * Answers rpc.discover by parsing the OpenRPC document text on each call; a parse failure becomes
 * an internal error that carries the parser's message.
 */
#include <fmt/format.h>

#include "api/admin/methods.hpp"
#include "api/admin/openrpc.hpp"
#include "json/value.hpp"

namespace trevalo::api::admin {

rpc::RpcResult handle_rpc_discover() {
    auto document = json::parse(openrpc_document_text());
    if (!document) {
        return std::unexpected(rpc::RpcError::internal_error(
            fmt::format("Failed to parse OpenRPC spec: {}", document.error().without_path())));
    }
    return std::move(*document);
}

}  // namespace trevalo::api::admin

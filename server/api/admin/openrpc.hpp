#pragma once

// The OpenRPC document of the admin JSON-RPC API: the text of
// server/api/admin/openrpc.json, embedded at build time by cmake/embed_text.cmake. It is served as
// it stands by GET /openrpc.json and parsed by rpc.discover; nothing changes it at run time.

#include <string_view>

namespace trevalo::api::admin {

// The document's bytes exactly as stored, final line feed included.
std::string_view openrpc_document_text();

}  // namespace trevalo::api::admin

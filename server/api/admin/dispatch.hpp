#pragma once

// The admin JSON-RPC dispatcher: one table from method name to handler, matched byte for byte.

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "rpc/types.hpp"

namespace trevalo::api::admin {

// A method that runs to its end without suspending.
using SyncMethod = rpc::RpcResult (*)(const AppState& state, const nlohmann::json& params);
// A method that suspends while an upstream call runs; it holds no lock meanwhile.
using AsyncMethod = boost::asio::awaitable<rpc::RpcResult> (*)(const AppState& state,
                                                               nlohmann::json params);
using Method = std::variant<SyncMethod, AsyncMethod>;

struct MethodEntry {
    std::string_view name;
    Method method;
};

// Every method name of the admin API, in the order of its reference table.
std::span<const MethodEntry> method_table();

// The entry of exactly this name (no case folding, no prefix), or null.
const MethodEntry* find_method(std::string_view name);

// Runs the request's method and builds its reply. Never fails: every outcome is a reply.
boost::asio::awaitable<rpc::JsonRpcResponse> jsonrpc_handler(const AppState& state,
                                                             rpc::JsonRpcRequest request);

}  // namespace trevalo::api::admin

#pragma once

// The MCP admin methods. Each turns its params into arguments, runs one operation of the MCP
// manager on the manager's own threads (child I/O and waits for the manager's lock never block a
// runtime worker) and builds the result; none writes an operation-log record or counts in the
// metrics.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "rpc/types.hpp"

namespace trevalo::api::admin {

// mcp.list_servers: {"count", "servers": [{"name", "status", "tool_count"}...]}.
boost::asio::awaitable<rpc::RpcResult> handle_mcp_list_servers(const AppState& state,
                                                               nlohmann::json params);
// mcp.list_tools: {"count", "tools": [{"description", "name", "original_name", "server"}...]}.
boost::asio::awaitable<rpc::RpcResult> handle_mcp_list_tools(const AppState& state,
                                                             nlohmann::json params);
// mcp.refresh: {"success": true, "tool_count"}.
boost::asio::awaitable<rpc::RpcResult> handle_mcp_refresh(const AppState& state,
                                                          nlohmann::json params);
// mcp.add_server with `name`, `command`, `args` and `env`: {"name", "success": true}.
boost::asio::awaitable<rpc::RpcResult> handle_mcp_add_server(const AppState& state,
                                                             nlohmann::json params);
// mcp.remove_server with `name`: {"name", "success": true}.
boost::asio::awaitable<rpc::RpcResult> handle_mcp_remove_server(const AppState& state,
                                                                nlohmann::json params);
// mcp.health: the manager's health as it stands.
boost::asio::awaitable<rpc::RpcResult> mcp_health(const AppState& state, nlohmann::json params);

}  // namespace trevalo::api::admin

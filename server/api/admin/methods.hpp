#pragma once

// The admin methods with a handler of their own. Each reads its parameters from `params` by
// name (rpc::Params) and answers its result or an rpc::RpcError; none writes an operation-log
// record or touches the metrics.

#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "rpc/types.hpp"

namespace trevalo::api::admin {

// Server information and configuration; no key, token, secret or path in either answer.
rpc::RpcResult handle_info(const AppState& state);
rpc::RpcResult handle_config_get(const AppState& state);

// The operation log and the level of the diagnostic lines.
rpc::RpcResult handle_logs_get(const logging::OperationLogger& log, const nlohmann::json& params);
rpc::RpcResult handle_logs_stream(const logging::OperationLogger& log,
                                  const nlohmann::json& params);
rpc::RpcResult handle_logs_clear(logging::OperationLogger& log);
rpc::RpcResult handle_set_log_level(const diag::ReloadHandle& reload, Locked<std::string>& level,
                                    const nlohmann::json& params);
rpc::RpcResult handle_get_log_level(const AppState& state);

// The OpenRPC document parsed on each call.
rpc::RpcResult handle_rpc_discover();

}  // namespace trevalo::api::admin

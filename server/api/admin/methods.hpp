#pragma once

// The admin methods with a handler of their own. Each reads its parameters from `params` by
// name (rpc::Params) and answers its result or an rpc::RpcError; none writes an operation-log
// record or touches the metrics.

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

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

// The admin model map: listing the registry's active models, reading and editing the map, and
// saving it to the models file (which the registry reads at its next load).
rpc::RpcResult handle_models_list(const AppState& state);
rpc::RpcResult handle_models_config(const AppState& state);
rpc::RpcResult handle_models_get(const Locked<registry::ModelMap>& models,
                                 const nlohmann::json& params);
rpc::RpcResult handle_models_add(Locked<registry::ModelMap>& models, const nlohmann::json& params);
rpc::RpcResult handle_models_update(Locked<registry::ModelMap>& models,
                                    const nlohmann::json& params);
rpc::RpcResult handle_models_delete(Locked<registry::ModelMap>& models,
                                    const nlohmann::json& params);
rpc::RpcResult handle_models_save(const AppState& state);

// The JSON form of a configured model, keys in ascending order, non-finite costs as null.
nlohmann::json model_config_to_json(std::string_view id, const registry::ModelConfig& model);
// A model from the params of models.add or models.update, or the InvalidParams refusal.
std::expected<registry::ModelConfig, rpc::RpcError> parse_model_config(
    const nlohmann::json& params);

// Client API keys.
rpc::RpcResult handle_apikeys_list(const middleware::ApiKeyManager* store);
rpc::RpcResult handle_apikeys_create(middleware::ApiKeyManager* store,
                                     const nlohmann::json& params);
rpc::RpcResult handle_apikeys_disable(middleware::ApiKeyManager* store,
                                      const nlohmann::json& params);

// The OpenRPC document parsed on each call.
rpc::RpcResult handle_rpc_discover();

}  // namespace trevalo::api::admin

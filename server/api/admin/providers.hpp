#pragma once

// The provider-key admin methods and the live rebuild that puts a key change into service. A
// change is made in the configuration, written to the home .env file, and then served by new
// provider instances, a new registry and four new services; requests already running finish on
// the objects they copied.

#include <expected>

#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "rpc/types.hpp"

namespace trevalo::api::admin {

// The four providers in their fixed order, each with its masked keys.
rpc::RpcResult handle_providers_list(const AppState& state);
// `provider` and `key`: appends the trimmed key to the provider's list.
rpc::RpcResult handle_providers_add_key(const AppState& state, const nlohmann::json& params);
// `provider` and `key_index`: removes the key at that position.
rpc::RpcResult handle_providers_remove_key(const AppState& state, const nlohmann::json& params);

// Builds providers, registry and services from the configuration as it stands and swaps them
// into the state one at a time. Nothing is replaced when the models file cannot be loaded. The
// caller holds `state.key_change_mutex`, so rebuilds never interleave.
std::expected<void, rpc::RpcError> rebuild_providers(const AppState& state);

}  // namespace trevalo::api::admin

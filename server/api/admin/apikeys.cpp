/*
 * Lists, creates and disables API keys for the admin JSON-RPC methods. Each handler first turns a
 * null store into an internal error, then reads its parameters, calls the store and shapes the
 * answer. A missing parameter comes back as invalid params, a store failure as an internal error
 * carrying the store's own message. Listing shows keys masked, while the create answer carries the
 * new key in full.
 */
#include <utility>

#include "api/admin/methods.hpp"
#include "middleware/mask.hpp"
#include "rpc/params.hpp"

namespace trevalo::api::admin {

namespace {

using rpc::RpcError;
using rpc::RpcResult;

RpcError store_unavailable() {
    return RpcError::internal_error("API key manager not available");
}

RpcError database_error(const middleware::DbError& error) {
    return RpcError::internal_error(error.message);
}

// Metadata that is not set is written as an explicit null, so each row has the same five members.
nlohmann::json listed_key(const middleware::ApiKeyInfo& info) {
    return nlohmann::json{
        {"created_at", info.created_at},
        {"enabled", info.enabled},
        {"masked_key", middleware::mask_key(info.key)},
        {"metadata", info.metadata ? nlohmann::json(*info.metadata) : nlohmann::json()},
        {"name", info.name},
    };
}

}  // namespace

RpcResult handle_apikeys_list(const middleware::ApiKeyManager* store) {
    if (store == nullptr) return std::unexpected(store_unavailable());
    // The rows are copied under the store's mutex; masking and the answer need no lock.
    const auto rows = store->list();
    if (!rows) return std::unexpected(database_error(rows.error()));
    // Starts as an array, so a store without rows answers [] and not null.
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& row : *rows) keys.push_back(listed_key(row));
    return nlohmann::json{{"keys", std::move(keys)}};
}

RpcResult handle_apikeys_create(middleware::ApiKeyManager* store, const nlohmann::json& params) {
    if (store == nullptr) return std::unexpected(store_unavailable());
    const rpc::Params p(params);
    auto name = p.text("name");
    if (!name) return std::unexpected(RpcError::invalid_params("'name' parameter required"));
    const auto metadata = p.text("metadata");
    // The optional view points into `metadata`, which has to outlive the call; absent metadata is
    // passed on as nullopt.
    auto key =
        store->create(*name, metadata ? std::optional<std::string_view>(*metadata) : std::nullopt);
    if (!key) return std::unexpected(database_error(key.error()));
    return nlohmann::json{{"key", std::move(*key)}, {"name", std::move(*name)}};
}

RpcResult handle_apikeys_disable(middleware::ApiKeyManager* store, const nlohmann::json& params) {
    if (store == nullptr) return std::unexpected(store_unavailable());
    const auto key = rpc::Params(params).text("key");
    if (!key) return std::unexpected(RpcError::invalid_params("'key' parameter required"));
    if (auto disabled = store->disable(*key); !disabled) {
        return std::unexpected(database_error(disabled.error()));
    }
    return nlohmann::json{{"success", true}};
}

}  // namespace trevalo::api::admin

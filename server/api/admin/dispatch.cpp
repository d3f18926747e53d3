/*
 * Maps admin method names to handlers and runs one JSON-RPC request. A constant table pairs each
 * name with a plain function or a coroutine, and captureless lambdas narrow the shared application
 * state to what a handler takes. Lookup goes through a hash index built once over that table; the
 * dispatcher then either calls the handler in place or awaits it. An unknown name and a failing
 * handler both end as an ordinary reply.
 */
#include "api/admin/dispatch.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "api/admin/ai.hpp"
#include "api/admin/mcp.hpp"
#include "api/admin/methods.hpp"
#include "api/admin/providers.hpp"

namespace trevalo::api::admin {

namespace {

using rpc::RpcResult;

// Serves both `health` and `rpc.health`. It touches neither state nor params, so it tells only
// that requests are being dispatched.
RpcResult health(const AppState&, const nlohmann::json&) {
    return nlohmann::json{{"status", "ok"}};
}

// Adapters from the uniform table signature to what each handler receives.
constexpr SyncMethod kInfo = [](const AppState& s, const nlohmann::json&) {
    return handle_info(s);
};
constexpr SyncMethod kConfigGet = [](const AppState& s, const nlohmann::json&) {
    return handle_config_get(s);
};
// The return type is spelled out because a lambda converts to SyncMethod only when it returns
// exactly RpcResult; the metrics value is converted on return.
constexpr SyncMethod kMetricsGet = [](const AppState& s, const nlohmann::json&) -> RpcResult {
    return s.metrics->to_json();
};
constexpr SyncMethod kMetricsDetailed = [](const AppState& s, const nlohmann::json&) -> RpcResult {
    return s.metrics->to_detailed_json();
};
constexpr SyncMethod kRpcDiscover = [](const AppState&, const nlohmann::json&) {
    return handle_rpc_discover();
};
constexpr SyncMethod kLogsGet = [](const AppState& s, const nlohmann::json& p) {
    return handle_logs_get(*s.operation_logger, p);
};
constexpr SyncMethod kLogsClear = [](const AppState& s, const nlohmann::json&) {
    return handle_logs_clear(*s.operation_logger);
};
constexpr SyncMethod kLogsStream = [](const AppState& s, const nlohmann::json& p) {
    return handle_logs_stream(*s.operation_logger, p);
};
// The handler needs both the reload handle, which changes the filter in force, and the stored
// level name that logs.get_level reports.
constexpr SyncMethod kSetLogLevel = [](const AppState& s, const nlohmann::json& p) {
    return handle_set_log_level(*s.log_reload_handle, *s.log_level, p);
};
constexpr SyncMethod kGetLogLevel = [](const AppState& s, const nlohmann::json&) {
    return handle_get_log_level(s);
};

constexpr SyncMethod kModelsList = [](const AppState& s, const nlohmann::json&) {
    return handle_models_list(s);
};
constexpr SyncMethod kModelsConfig = [](const AppState& s, const nlohmann::json&) {
    return handle_models_config(s);
};
constexpr SyncMethod kModelsGet = [](const AppState& s, const nlohmann::json& p) {
    return handle_models_get(*s.models_config, p);
};
constexpr SyncMethod kModelsAdd = [](const AppState& s, const nlohmann::json& p) {
    return handle_models_add(*s.models_config, p);
};
constexpr SyncMethod kModelsUpdate = [](const AppState& s, const nlohmann::json& p) {
    return handle_models_update(*s.models_config, p);
};
constexpr SyncMethod kModelsDelete = [](const AppState& s, const nlohmann::json& p) {
    return handle_models_delete(*s.models_config, p);
};
constexpr SyncMethod kModelsSave = [](const AppState& s, const nlohmann::json&) {
    return handle_models_save(s);
};
// Passes a raw pointer where other adapters dereference: without a key manager it is null, and the
// handler answers with an internal error.
constexpr SyncMethod kApiKeysList = [](const AppState& s, const nlohmann::json&) {
    return handle_apikeys_list(s.api_key_manager.get());
};
constexpr SyncMethod kApiKeysCreate = [](const AppState& s, const nlohmann::json& p) {
    return handle_apikeys_create(s.api_key_manager.get(), p);
};
constexpr SyncMethod kApiKeysDisable = [](const AppState& s, const nlohmann::json& p) {
    return handle_apikeys_disable(s.api_key_manager.get(), p);
};

constexpr SyncMethod kProvidersList = [](const AppState& s, const nlohmann::json&) {
    return handle_providers_list(s);
};
// These two handlers already have the table's signature, so they need no adapter lambda.
constexpr SyncMethod kProvidersAddKey = SyncMethod{handle_providers_add_key};
constexpr SyncMethod kProvidersRemoveKey = SyncMethod{handle_providers_remove_key};

constexpr SyncMethod kAiModels = [](const AppState& s, const nlohmann::json&) {
    return handle_ai_models(s);
};

// Names have to be unique, since the index keeps the first entry of a repeated name and a later
// one could not be reached. The type of each method picks the variant alternative that the
// dispatcher branches on.
constexpr MethodEntry kMethods[] = {
    {"health", SyncMethod{health}},
    {"rpc.health", SyncMethod{health}},
    {"rpc.discover", kRpcDiscover},
    {"metrics.get", kMetricsGet},
    {"metrics.detailed", kMetricsDetailed},
    {"mcp.health", AsyncMethod{mcp_health}},
    {"info", kInfo},
    {"config.get", kConfigGet},
    {"models.list", kModelsList},
    {"models.config", kModelsConfig},
    {"models.get", kModelsGet},
    {"models.add", kModelsAdd},
    {"models.update", kModelsUpdate},
    {"models.delete", kModelsDelete},
    {"models.save", kModelsSave},
    {"logs.get", kLogsGet},
    {"logs.clear", kLogsClear},
    {"logs.stream", kLogsStream},
    {"logs.set_level", kSetLogLevel},
    {"logs.get_level", kGetLogLevel},
    {"providers.list", kProvidersList},
    {"providers.add_key", kProvidersAddKey},
    {"providers.remove_key", kProvidersRemoveKey},
    {"apikeys.list", kApiKeysList},
    {"apikeys.create", kApiKeysCreate},
    {"apikeys.disable", kApiKeysDisable},
    {"ai.models", kAiModels},
    {"ai.chat", AsyncMethod{handle_ai_chat}},
    {"ai.tts", AsyncMethod{handle_ai_tts}},
    {"ai.transcribe", AsyncMethod{handle_ai_transcribe}},
    {"ai.embed", AsyncMethod{handle_ai_embed}},
    {"mcp.list_servers", AsyncMethod{handle_mcp_list_servers}},
    {"mcp.list_tools", AsyncMethod{handle_mcp_list_tools}},
    {"mcp.refresh", AsyncMethod{handle_mcp_refresh}},
    {"mcp.add_server", AsyncMethod{handle_mcp_add_server}},
    {"mcp.remove_server", AsyncMethod{handle_mcp_remove_server}},
};

rpc::RpcError method_not_found(std::string_view name) {
    return rpc::RpcError::method_not_found(fmt::format("Method '{}' not found", name));
}

}  // namespace

std::span<const MethodEntry> method_table() {
    return kMethods;
}

const MethodEntry* find_method(std::string_view name) {
    // Built on the first call, and thread-safe as a function-local static. Its keys and pointers
    // refer straight to kMethods and its string literals, which have static storage, so they stay
    // valid.
    static const std::unordered_map<std::string_view, const MethodEntry*> kIndex = [] {
        std::unordered_map<std::string_view, const MethodEntry*> map;
        for (const MethodEntry& entry : kMethods) map.emplace(entry.name, &entry);
        return map;
    }();
    const auto found = kIndex.find(name);
    return found == kIndex.end() ? nullptr : found->second;
}

boost::asio::awaitable<rpc::JsonRpcResponse> jsonrpc_handler(const AppState& state,
                                                             rpc::JsonRpcRequest request) {
    // Left-out params become an empty object, so a handler has a JSON value to look in either way.
    nlohmann::json params = request.params ? std::move(*request.params) : nlohmann::json::object();
    // Starts as the not-found error and is overwritten when the name matches. `Health`, for
    // example, matches no entry because of its capital and is answered with "Method 'Health' not
    // found".
    RpcResult outcome = std::unexpected(method_not_found(request.method));
    if (const MethodEntry* entry = find_method(request.method)) {
        if (const auto* sync = std::get_if<SyncMethod>(&entry->method)) {
            outcome = (*sync)(state, params);
        } else {
            // The params are moved into the coroutine's own frame, so it owns them across
            // suspensions; `state` is passed by reference and has to outlive the await.
            outcome = co_await std::get<AsyncMethod>(entry->method)(state, std::move(params));
        }
    }
    co_return rpc::make_response(std::move(request.id), std::move(outcome));
}

}  // namespace trevalo::api::admin

#include "api/admin/dispatch.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "api/admin/methods.hpp"

namespace trevalo::api::admin {

namespace {

using rpc::RpcResult;

RpcResult health(const AppState&, const nlohmann::json&) {
    return nlohmann::json{{"status", "ok"}};
}

// The MCP manager's health while it has no servers, which in this build is always.
RpcResult mcp_health(const AppState&, const nlohmann::json&) {
    return nlohmann::json{{"server_count", 0}, {"status", "no_servers"}, {"tool_count", 0}};
}

// Adapters from the uniform table signature to what each handler receives.
constexpr SyncMethod kInfo = [](const AppState& s, const nlohmann::json&) {
    return handle_info(s);
};
constexpr SyncMethod kConfigGet = [](const AppState& s, const nlohmann::json&) {
    return handle_config_get(s);
};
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
constexpr SyncMethod kSetLogLevel = [](const AppState& s, const nlohmann::json& p) {
    return handle_set_log_level(*s.log_reload_handle, *s.log_level, p);
};
constexpr SyncMethod kGetLogLevel = [](const AppState& s, const nlohmann::json&) {
    return handle_get_log_level(s);
};

constexpr NotServed kNotServed{};

constexpr MethodEntry kMethods[] = {
    {"health", SyncMethod{health}},
    {"rpc.health", SyncMethod{health}},
    {"rpc.discover", kRpcDiscover},
    {"metrics.get", kMetricsGet},
    {"metrics.detailed", kMetricsDetailed},
    {"mcp.health", SyncMethod{mcp_health}},
    {"info", kInfo},
    {"config.get", kConfigGet},
    {"models.list", kNotServed},
    {"models.config", kNotServed},
    {"models.get", kNotServed},
    {"models.add", kNotServed},
    {"models.update", kNotServed},
    {"models.delete", kNotServed},
    {"models.save", kNotServed},
    {"logs.get", kLogsGet},
    {"logs.clear", kLogsClear},
    {"logs.stream", kLogsStream},
    {"logs.set_level", kSetLogLevel},
    {"logs.get_level", kGetLogLevel},
    {"providers.list", kNotServed},
    {"providers.add_key", kNotServed},
    {"providers.remove_key", kNotServed},
    {"apikeys.list", kNotServed},
    {"apikeys.create", kNotServed},
    {"apikeys.disable", kNotServed},
    {"ai.models", kNotServed},
    {"ai.chat", kNotServed},
    {"ai.tts", kNotServed},
    {"ai.transcribe", kNotServed},
    {"ai.embed", kNotServed},
    {"mcp.list_servers", kNotServed},
    {"mcp.list_tools", kNotServed},
    {"mcp.refresh", kNotServed},
    {"mcp.add_server", kNotServed},
    {"mcp.remove_server", kNotServed},
};

rpc::RpcError method_not_found(std::string_view name) {
    return rpc::RpcError::method_not_found(fmt::format("Method '{}' not found", name));
}

}  // namespace

std::span<const MethodEntry> method_table() {
    return kMethods;
}

const MethodEntry* find_method(std::string_view name) {
    static const std::unordered_map<std::string_view, const MethodEntry*> index = [] {
        std::unordered_map<std::string_view, const MethodEntry*> map;
        for (const MethodEntry& entry : kMethods) map.emplace(entry.name, &entry);
        return map;
    }();
    const auto found = index.find(name);
    return found == index.end() ? nullptr : found->second;
}

boost::asio::awaitable<rpc::JsonRpcResponse> jsonrpc_handler(AppState state,
                                                             rpc::JsonRpcRequest request) {
    nlohmann::json params = request.params ? std::move(*request.params) : nlohmann::json::object();
    const MethodEntry* entry = find_method(request.method);
    const Method method = entry ? entry->method : Method{};
    RpcResult outcome = std::unexpected(method_not_found(request.method));
    if (const auto* sync = std::get_if<SyncMethod>(&method)) {
        outcome = (*sync)(state, params);
    } else if (const auto* async = std::get_if<AsyncMethod>(&method)) {
        outcome = co_await (*async)(std::move(state), std::move(params));
    }
    co_return rpc::make_response(std::move(request.id), std::move(outcome));
}

}  // namespace trevalo::api::admin

/*
 * Serves the admin methods that list, refresh, add and remove MCP servers and tools. Calls to the
 * manager run on its own threads: a handler wraps the call in a lambda, on_manager submits it to a
 * lane and suspends the coroutine, and the result is posted back to the coroutine's executor.
 * Listings and health use the Reads lane; refresh, add and remove use ChildIo. Parameters are
 * checked before anything is submitted, and a failed add or remove becomes an internal error with
 * the manager's text.
 */
#include "api/admin/mcp.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mcp/manager.hpp"
#include "rpc/params.hpp"

namespace trevalo::api::admin {

namespace {

namespace asio = boost::asio;
using rpc::RpcError;
using rpc::RpcResult;

// Runs `op` on one of the manager's threads and resumes the awaiting coroutine on its own
// executor with op's result; the runtime worker is free meanwhile. `op` lives in this frame, which
// stays suspended until the result is handed back.
template <class Op>
asio::awaitable<std::invoke_result_t<Op&>> on_manager(mcp::McpManager& manager, mcp::Lane lane,
                                                      Op op) {
    using Result = std::invoke_result_t<Op&>;
    // async_initiate turns the callback-style submit into something co_await can wait for. The
    // result arrives as a plain value, so a failed std::expected is returned to the caller, not
    // thrown.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [&manager, lane, &op](auto handler) {
            // The handler is moved in because a use_awaitable handler cannot be copied, so submit
            // has to accept a move-only task. `op` is captured by reference and is not copied.
            manager.submit(lane, [&op, handler = std::move(handler)]() mutable {
                Result result = op();
                // Read before the handler is moved into the posted lambda; after the move it could
                // no longer be asked for its executor.
                const auto executor = asio::get_associated_executor(handler);
                // Calling the handler directly here could resume the coroutine on the manager's
                // thread; posting leaves that thread free for its next task.
                asio::post(executor,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
            });
        },
        asio::use_awaitable);
}

// {"count", `key`: one object per item}, from a listing copied on the manager's read thread.
template <class Read, class Show>
asio::awaitable<RpcResult> listing(mcp::McpManager& manager, const char* key, Read read,
                                   Show show) {
    const auto items = co_await on_manager(manager, mcp::Lane::Reads, std::move(read));
    nlohmann::json listed = nlohmann::json::array();
    // Runs after the coroutine has resumed, so the JSON is built off the manager's thread.
    for (const auto& item : items) listed.push_back(show(item));
    co_return nlohmann::json{{"count", items.size()}, {key, std::move(listed)}};
}

// Returns std::unexpected and not a full result, so that the same call fits both the functions
// that return RpcResult and the one that returns a server config.
std::unexpected<RpcError> required(const char* message) {
    return std::unexpected(RpcError::invalid_params(message));
}

RpcResult done(std::string name) {
    return nlohmann::json{{"name", std::move(name)}, {"success", true}};
}

// The server that mcp.add_server's params describe: `args` keeps its text elements in order,
// `env` its members with text values; or the InvalidParams refusal.
std::expected<mcp::McpServerConfig, RpcError> add_server_config(const nlohmann::json& params) {
    const rpc::Params p(params);
    std::optional<std::string> name = p.text("name");
    // The name is checked first, so params lacking both name and command are refused for the name.
    if (!name) return required("'name' parameter required");
    std::optional<std::string> command = p.text("command");
    if (!command) return required("'command' parameter required");
    mcp::McpServerConfig config{
        .name = std::move(*name), .command = std::move(*command), .args = {}, .env = {}};
    if (const nlohmann::json* args = p.get("args"); args != nullptr && args->is_array()) {
        for (const nlohmann::json& arg : *args) {
            // Elements that are not text are dropped without an error: ["-v", 3, "x"] becomes
            // "-v", "x". An `args` that is missing or not an array leaves the list empty.
            if (arg.is_string()) config.args.push_back(arg.get<std::string>());
        }
    }
    if (const nlohmann::json* env = p.get("env"); env != nullptr && env->is_object()) {
        for (const auto& [variable, value] : env->items()) {
            // In the same way, {"A": "1", "B": 2} keeps only A.
            if (value.is_string()) config.env.emplace(variable, value.get<std::string>());
        }
    }
    return config;
}

}  // namespace

asio::awaitable<RpcResult> handle_mcp_list_servers(const AppState& state, nlohmann::json) {
    mcp::McpManager& manager = *state.mcp_manager;
    co_return co_await listing(
        manager, "servers", [&] { return manager.list_servers(); },
        [](const mcp::McpServerInfo& server) {
            return nlohmann::json{{"name", server.name},
                                  {"status", mcp::status_text(server.status)},
                                  {"tool_count", server.tool_count}};
        });
}

asio::awaitable<RpcResult> handle_mcp_list_tools(const AppState& state, nlohmann::json) {
    mcp::McpManager& manager = *state.mcp_manager;
    co_return co_await listing(
        manager, "tools", [&] { return manager.list_tools(); },
        [](const mcp::McpToolInfo& tool) {
            return nlohmann::json{{"description", tool.description},
                                  {"name", tool.name},
                                  {"original_name", tool.original_name},
                                  {"server", tool.server}};
        });
}

asio::awaitable<RpcResult> handle_mcp_refresh(const AppState& state, nlohmann::json) {
    mcp::McpManager& manager = *state.mcp_manager;
    const std::uint64_t found =
        co_await on_manager(manager, mcp::Lane::ChildIo, [&] { return manager.refresh(); });
    co_return nlohmann::json{{"success", true}, {"tool_count", found}};
}

asio::awaitable<RpcResult> handle_mcp_add_server(const AppState& state, nlohmann::json params) {
    auto config = add_server_config(params);
    if (!config) co_return std::unexpected(std::move(config.error()));
    // Copied now, because the config is moved away on the manager's thread and the answer still
    // needs the name.
    std::string name = config->name;
    mcp::McpManager& manager = *state.mcp_manager;
    auto added = co_await on_manager(manager, mcp::Lane::ChildIo,
                                     [&] { return manager.add_server(std::move(*config)); });
    if (!added) co_return std::unexpected(RpcError::internal_error(std::move(added.error())));
    co_return done(std::move(name));
}

asio::awaitable<RpcResult> handle_mcp_remove_server(const AppState& state, nlohmann::json params) {
    std::optional<std::string> name = rpc::Params(params).text("name");
    if (!name) co_return required("'name' parameter required");
    mcp::McpManager& manager = *state.mcp_manager;
    // The lambda refers to `name` in this frame, so the name may be moved into the answer only
    // after the await.
    auto removed = co_await on_manager(manager, mcp::Lane::ChildIo,
                                       [&] { return manager.remove_server(*name); });
    if (!removed) co_return std::unexpected(RpcError::internal_error(std::move(removed.error())));
    co_return done(std::move(*name));
}

asio::awaitable<RpcResult> mcp_health(const AppState& state, nlohmann::json) {
    mcp::McpManager& manager = *state.mcp_manager;
    co_return co_await on_manager(manager, mcp::Lane::Reads, [&] { return manager.health(); });
}

}  // namespace trevalo::api::admin

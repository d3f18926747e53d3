/*
 * Keeps the list of MCP servers and runs start-up, removal and refresh on the I/O thread, while
 * the listings need only a shared lock. Each way of adding a server ends in register_server, which
 * starts and greets the child without the lock and takes it exclusively just to append. Removal
 * and refresh hold the exclusive lock while they deal with children, so listings wait for them.
 * Shutdown first refuses new servers, then cuts exchanges short, stops both threads and kills what
 * is still listed.
 */
#include "mcp/manager.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "check/expects.hpp"
#include "config/files.hpp"
#include "diag/log.hpp"
#include "mcp/config_file.hpp"
#include "mcp/log_target.hpp"
#include "text/utf8.hpp"

namespace trevalo::mcp {

namespace {

struct DefaultServer {
    std::string_view name;
    // Copied from the gateway's environment when set and valid UTF-8.
    std::array<std::string_view, 3> passed_env;
};

// Slots of passed_env that are not filled stay empty views, and load_defaults skips them.
constexpr std::array<DefaultServer, 2> kDefaultServers{{
    {"mcp_vindo", {}},
    {"mcp_nimbra", {"NIMBRA_SERVICES", "NIMBRA_LLM_SOCKET", "NIMBRA_LLM_MODEL"}},
}};

bool metadata_readable(const std::filesystem::path& path) {
    // Success says only that the path resolves, links followed; whether it can be executed shows
    // when the server is started.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The executable's directory first, then the home directory's nimbra/bin.
std::optional<std::filesystem::path> find_default(const DefaultLocations& where,
                                                  std::string_view file) {
    for (const auto& dir : {where.executable_dir, where.home_bin}) {
        if (dir && metadata_readable(*dir / file)) return *dir / file;
    }
    return std::nullopt;
}

}  // namespace

DefaultLocations default_locations(const config::Environment& env) {
    DefaultLocations where;
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A link that cannot be read leaves executable_dir unset, and find_default then goes straight
    // to the home location.
    if (!ec && executable.has_parent_path()) where.executable_dir = executable.parent_path();
    if (auto home = env.home_dir()) where.home_bin = *home / "nimbra" / "bin";
    return where;
}

McpManager::McpManager(ManagerOptions options) : options_(options) {}

McpManager::~McpManager() {
    // A task thread cannot join itself: it would go on running a task of a destroyed manager.
    TREVALO_EXPECTS(!io_.is_current() && !reads_.is_current(),
                    "an McpManager destroyed on one of its own threads");
    shutdown();
}

// Each server gets the same cancellation descriptor, so one fire() in shutdown reaches whichever
// exchange is running.
ExchangeLimits McpManager::limits() const noexcept {
    return ExchangeLimits{
        .reply_limit = options_.reply_limit,
        .max_line = options_.max_reply_line,
        .cancel_fd = cancel_.fd(),
    };
}

// The caller must hold mutex_, shared or exclusive.
bool McpManager::has_server(const std::string& name) const {
    return std::ranges::any_of(servers_, [&](const ManagedServer& s) { return s.name() == name; });
}

std::expected<void, std::string> McpManager::register_server(McpServerConfig config, bool unique) {
    // Shutdown sets closed_ before it stops the I/O thread and kills the list only afterwards, so
    // a registration that got past this check on that thread is appended in time to be killed.
    if (closed_) {
        return std::unexpected(
            fmt::format("spawn '{}': the MCP manager is shut down", config.command));
    }
    auto started = ManagedServer::start(std::move(config), limits());
    if (!started) return std::unexpected(std::move(started.error()));
    ManagedServer server = std::move(*started);
    const std::string name = server.name();
    // Still invisible to everyone else: no lock until the append.
    if (auto greeted = server.handshake(); !greeted) {
        TREVALO_LOG_WARN(kLogTarget, "MCP '{}': initialize failed: {}", name, greeted.error());
        // The server is still appended, so its name counts as taken, listings show the error, and
        // refresh passes it by.
        server.set_status({ServerState::Error, greeted.error()});
    } else if (auto tools = server.discover_tools(); tools) {
        TREVALO_LOG_INFO(kLogTarget, "MCP '{}': discovered {} tools", name, tools->size());
        server.set_tools(std::move(*tools));
        server.set_status({ServerState::Running});
    } else {
        TREVALO_LOG_WARN(kLogTarget, "MCP '{}': tool discovery failed: {}", name, tools.error());
        server.set_status({ServerState::Error, tools.error()});
    }
    {
        // The check and the append share one exclusive lock, so no other registration can slip in
        // between them.
        std::unique_lock lock(mutex_);
        // Checked again here: another addition of this name may have been appended meanwhile.
        if (!unique || !has_server(name)) {
            servers_.push_back(std::move(server));
            return {};
        }
    }
    // Done after the lock is released, so readers do not wait for the surplus child to end.
    server.kill();
    return std::unexpected(fmt::format("Server '{}' already exists", name));
}

// Names are not compared here, so two servers may share one. Capturing config by reference works
// because on_io_thread returns only after the work has run, and the work runs once, so the move is
// made once.
std::expected<void, std::string> McpManager::spawn_server(McpServerConfig config) {
    return on_io_thread([&] { return register_server(std::move(config), false); });
}

std::expected<void, std::string> McpManager::add_server(McpServerConfig config) {
    return on_io_thread([&]() -> std::expected<void, std::string> {
        {
            // An early check that saves starting a child for a name already taken; the check in
            // register_server is the one that decides. This lock must end before that call, which
            // locks the same non-recursive mutex exclusively.
            std::shared_lock lock(mutex_);
            if (has_server(config.name)) {
                return std::unexpected(fmt::format("Server '{}' already exists", config.name));
            }
        }
        return register_server(std::move(config), true);
    });
}

std::expected<void, std::string> McpManager::load_from_config(const std::string& path) {
    return on_io_thread([&]() -> std::expected<void, std::string> {
        auto text = config::read_file(path);
        if (!text) {
            return std::unexpected(fmt::format("read config {}: {}", path, text.error().message()));
        }
        if (!text::is_valid_utf8(*text)) {
            return std::unexpected(
                fmt::format("read config {}: stream did not contain valid UTF-8", path));
        }
        auto entries = parse_config_file(*text);
        if (!entries) return std::unexpected("parse config: " + entries.error().without_path());
        for (McpServerConfig& entry : *entries) {
            // Copied first, because the entry is moved away on the next line and both log messages
            // need the name.
            const std::string name = entry.name;
            // Success means that the child started, even if its greeting then failed. A failed
            // entry does not stop the ones after it, and the load as a whole still succeeds.
            if (auto registered = register_server(std::move(entry), false); registered) {
                TREVALO_LOG_INFO(kLogTarget, "MCP server '{}' started", name);
            } else {
                TREVALO_LOG_WARN(kLogTarget, "MCP server '{}' failed to start: {}", name,
                                 registered.error());
            }
        }
        return {};
    });
}

void McpManager::load_defaults() {
    const config::ProcessEnvironment env;
    load_defaults(default_locations(env), env);
}

void McpManager::load_defaults(const DefaultLocations& where, const config::Environment& env) {
    on_io_thread([&] {
        // The names are copied so that the shared lock can be dropped before register_server takes
        // the exclusive one.
        std::vector<std::string> names;
        {
            std::shared_lock lock(mutex_);
            for (const ManagedServer& server : servers_) names.push_back(server.name());
        }
        for (const DefaultServer& server : kDefaultServers) {
            // A server registered in error also counts as loaded. If the configuration file
            // already supplied mcp_vindo, only mcp_nimbra is looked for, so the file has to be
            // loaded first to take precedence.
            if (std::ranges::find(names, server.name) != names.end()) {
                TREVALO_LOG_INFO(kLogTarget, "MCP server '{}' already loaded, skipping default",
                                 server.name);
                continue;
            }
            const auto program = find_default(where, server.name);
            if (!program) {
                TREVALO_LOG_WARN(kLogTarget,
                                 "Default MCP binary '{}' not found in exe dir or ~/nimbra/bin",
                                 server.name);
                continue;
            }
            McpServerConfig config{.name = std::string(server.name),
                                   .command = text::to_utf8_lossy(program->native()),
                                   .args = {},
                                   .env = {}};
            for (const std::string_view variable : server.passed_env) {
                if (variable.empty()) continue;
                const auto value = env.get(std::string(variable));
                // A variable that is unset or not valid UTF-8 is left out of config.env; the
                // server is started all the same.
                if (value && text::is_valid_utf8(*value)) {
                    config.env[std::string(variable)] = *value;
                }
            }
            if (auto registered = register_server(std::move(config), false); registered) {
                TREVALO_LOG_INFO(kLogTarget, "Default MCP server '{}' started", server.name);
            } else {
                TREVALO_LOG_WARN(kLogTarget, "Default MCP server '{}' failed to start: {}",
                                 server.name, registered.error());
            }
        }
    });
}

std::expected<void, std::string> McpManager::remove_server(const std::string& name) {
    return on_io_thread([&]() -> std::expected<void, std::string> {
        std::unique_lock lock(mutex_);
        // The first match in registration order: with servers a, b, a, removing "a" leaves b, a.
        const auto found = std::ranges::find_if(
            servers_, [&](const ManagedServer& s) { return s.name() == name; });
        if (found == servers_.end()) {
            return std::unexpected(fmt::format("Server '{}' not found", name));
        }
        // Declared after the lock, so it is released (its pipes closed) before the lock is.
        ManagedServer removed = std::move(*found);
        servers_.erase(found);
        removed.kill();
        TREVALO_LOG_INFO(kLogTarget, "MCP server '{}' removed", name);
        return {};
    });
}

std::uint64_t McpManager::refresh() {
    return on_io_thread([&] {
        // Held through every exchange, because set_tools and set_status change servers that
        // readers look at. Two silent servers at the default limit of 10 seconds keep readers
        // waiting for about 20.
        std::unique_lock lock(mutex_);
        std::uint64_t total = 0;
        for (ManagedServer& server : servers_) {
            // A server in error is never asked again: after a time-out its late reply would be
            // taken for the answer to the next request.
            if (server.status().state == ServerState::Error) continue;
            auto tools = server.discover_tools();
            if (tools) {
                // Counts only servers that answered in this pass: if one lists 3 tools and another
                // fails, the result is 3, although health() still includes the old tools of the
                // failed one.
                total += tools->size();
                server.set_tools(std::move(*tools));
            } else {
                TREVALO_LOG_ERROR(kLogTarget, "MCP '{}': refresh failed: {}", server.name(),
                                  tools.error());
                // Nothing in the manager sets the state back to Running; such a server has to be
                // removed and added again.
                server.set_status({ServerState::Error, tools.error()});
            }
        }
        return total;
    });
}

nlohmann::json McpManager::health() const {
    std::size_t servers = 0;
    std::size_t tools = 0;
    bool running = false;
    {
        std::shared_lock lock(mutex_);
        servers = servers_.size();
        for (const ManagedServer& server : servers_) {
            // Tools of servers in error are counted too, as they keep the last list they gave.
            tools += server.tools().size();
            running = running || server.status().state == ServerState::Running;
        }
    }
    // One running server is enough for "ok": with one running and two in error the status is "ok",
    // and it is "degraded" only when servers exist and none runs.
    const char* status = servers == 0 ? "no_servers" : running ? "ok" : "degraded";
    return nlohmann::json{{"server_count", servers}, {"status", status}, {"tool_count", tools}};
}

std::vector<McpServerInfo> McpManager::list_servers() const {
    std::vector<McpServerInfo> out;
    std::shared_lock lock(mutex_);
    out.reserve(servers_.size());
    for (const ManagedServer& server : servers_) {
        out.push_back(McpServerInfo{
            .name = server.name(), .tool_count = server.tools().size(), .status = server.status()});
    }
    return out;
}

std::vector<McpToolInfo> McpManager::list_tools() const {
    std::vector<McpToolInfo> out;
    std::shared_lock lock(mutex_);
    for (const ManagedServer& server : servers_) {
        // Grouped by server in registration order; tools of the same name from different servers
        // are all kept.
        out.insert(out.end(), server.tools().begin(), server.tools().end());
    }
    return out;
}

void McpManager::submit(Lane lane, TaskThread::Task task) {
    TaskThread& thread = lane == Lane::ChildIo ? io_ : reads_;
    // The task is passed as an lvalue, since it is still needed here when the thread refuses it.
    if (!thread.try_post(task)) task();
}

void McpManager::shutdown() {
    // The exchange lets exactly one caller do the work; another returns at once, even while the
    // first is still busy.
    if (closed_.exchange(true)) return;
    // Must come before the stops: otherwise io_.stop() could wait for a silent child until its
    // reply limit ran out.
    cancel_.fire();
    io_.stop();
    reads_.stop();
    // Declared outside the locked block, so the server objects are destroyed after the lock is
    // released.
    std::vector<ManagedServer> released;
    {
        std::unique_lock lock(mutex_);
        for (ManagedServer& server : servers_) server.kill();
        released = std::move(servers_);
        // A moved-from vector is valid but its contents are unspecified, so it is emptied
        // explicitly.
        servers_.clear();
    }
}

}  // namespace trevalo::mcp

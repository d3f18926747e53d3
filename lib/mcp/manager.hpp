#pragma once

// The MCP server manager: every MCP tool server the gateway runs, in order of registration,
// behind one reader-writer lock. Start-up fills it from the configuration file and with the two
// default servers; the admin API lists, refreshes, adds and removes servers.
//
// Child I/O (start, handshake, discovery, refresh, kill and wait) runs on the manager's own I/O
// thread: the blocking operations below hand their work to it and wait, so every child is started
// by that thread (a child dies with the thread that started it) and no caller on the runtime's
// worker threads needs to block. Callers that must not block hand whole operations to the
// manager's threads with submit(). Shutting down kills every child.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "mcp/server.hpp"
#include "mcp/task_thread.hpp"
#include "mcp/types.hpp"

namespace trevalo::mcp {

struct ManagerOptions {
    // How long one exchange with a child may take; a child that misses it is marked in error
    // and never asked again.
    std::chrono::milliseconds reply_limit = std::chrono::seconds(10);
    std::size_t max_reply_line = std::size_t{16} << 20;
};

// Where the default servers are looked for, in this order.
struct DefaultLocations {
    // The directory of the gateway's executable.
    std::optional<std::filesystem::path> executable_dir;
    // The home directory's "nimbra/bin".
    std::optional<std::filesystem::path> home_bin;
};

// Both locations for the running process, the home directory taken from `env`.
DefaultLocations default_locations(const config::Environment& env);

// Which of the manager's threads runs a submitted task.
enum class Lane {
    ChildIo,  // the I/O thread: every operation that talks to a child or waits for one
    Reads,    // the read thread: health and listings, which may wait for the list's lock
};

class McpManager {
  public:
    explicit McpManager(ManagerOptions options = {});
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;
    // Shuts down. Must not run on one of the manager's own threads.
    ~McpManager();

    // Reads and parses the whole file, then registers each entry in file order; entries whose
    // child cannot start are logged and skipped. Fails, starting nothing, with
    // "read config {path}: ..." or "parse config: ...".
    std::expected<void, std::string> load_from_config(const std::string& path);
    // Starts mcp_vindo and mcp_nimbra unless a server of that name is registered, looking for
    // each program in `where`; logs the outcome of each. Never fails.
    void load_defaults();
    void load_defaults(const DefaultLocations& where, const config::Environment& env);
    // Starts the child, greets it and lists its tools, then appends it; a failed greeting or
    // listing leaves it registered in error. Fails only when it cannot start.
    std::expected<void, std::string> spawn_server(McpServerConfig config);
    // spawn_server for a name no registered server has, else "Server '{name}' already exists".
    std::expected<void, std::string> add_server(McpServerConfig config);
    // Kills and drops the first server of that name, else "Server '{name}' not found".
    std::expected<void, std::string> remove_server(const std::string& name);
    // Lists the tools again of every server not in error, holding the write lock for the whole
    // pass; a server that fails is marked in error and keeps its old tools. The tools found.
    std::uint64_t refresh();

    // {"server_count", "status" ("no_servers", "ok" or "degraded"), "tool_count"}.
    nlohmann::json health() const;
    std::vector<McpServerInfo> list_servers() const;
    std::vector<McpToolInfo> list_tools() const;

    // Runs `task` on the lane's thread; once the manager is shut down, at once on the caller's.
    void submit(Lane lane, TaskThread::Task task);

    // Cuts short every exchange in progress, lets queued work finish, kills every child and
    // empties the list. Later operations find no servers, start none and return at once.
    // Idempotent.
    void shutdown();

  private:
    // Runs `work` on the I/O thread and waits for it (on the I/O thread, or once shut down: here).
    template <class Work>
    std::invoke_result_t<Work&> on_io_thread(Work&& work);

    std::expected<void, std::string> register_server(McpServerConfig config, bool unique);
    bool has_server(const std::string& name) const;
    ExchangeLimits limits() const noexcept;

    ManagerOptions options_;
    Cancellation cancel_;
    std::atomic<bool> closed_{false};
    mutable std::shared_mutex mutex_;
    std::vector<ManagedServer> servers_;
    TaskThread io_;
    TaskThread reads_;
};

template <class Work>
std::invoke_result_t<Work&> McpManager::on_io_thread(Work&& work) {
    using Result = std::invoke_result_t<Work&>;
    if (io_.is_current()) return work();
    std::promise<Result> done;
    std::future<Result> result = done.get_future();
    TaskThread::Task task = [&work, &done] {
        if constexpr (std::is_void_v<Result>) {
            work();
            done.set_value();
        } else {
            done.set_value(work());
        }
    };
    if (!io_.try_post(task)) return work();
    return result.get();
}

}  // namespace trevalo::mcp

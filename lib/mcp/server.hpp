#pragma once

// One MCP tool server as the gateway holds it: a child process spoken to with JSON-RPC 2.0, one
// compact JSON text per line, requests on its standard input and replies on its standard output.
// The gateway sends only "initialize", "notifications/initialized" and "tools/list", each request
// with "id" 1; whatever line comes next is the reply to the request just written.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/process.hpp"
#include "mcp/types.hpp"

namespace trevalo::mcp {

// The gateway's name and version in the "initialize" request.
inline constexpr std::string_view kClientName = "nimbra_trevalo";
inline constexpr std::string_view kClientVersion = "0.1.0";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// How long one exchange may take and how large its reply may be.
struct ExchangeLimits {
    // From writing the request to the end of its reply line (and for writing the notification).
    std::chrono::milliseconds reply_limit = std::chrono::seconds(10);
    // Bytes of one reply line before its line feed.
    std::size_t max_line = std::size_t{16} << 20;
    // When this descriptor becomes readable every wait ends and the exchange fails; -1 for none.
    int cancel_fd = -1;
};

// A descriptor that becomes readable, for good, once fire() was called.
class Cancellation {
  public:
    Cancellation();
    void fire() noexcept;
    // -1 when none could be made; then nothing can be cancelled.
    int fd() const noexcept { return fd_.get(); }

  private:
    UniqueFd fd_;
};

// The child's standard output behind an 8192-byte buffer; what follows one line stays in the
// buffer and begins the next.
class LineReader {
  public:
    explicit LineReader(UniqueFd fd);

    // One line with its line feed, or what came before the end of the stream (possibly nothing).
    std::expected<std::string, std::string> read_line(
        std::chrono::steady_clock::time_point deadline, const ExchangeLimits& limits);

  private:
    UniqueFd fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Every failure is a text; nothing throws. The operations other than start need exclusive
// access and block the calling thread on the pipes (kill: on the child's end).
class ManagedServer {
  public:
    // A running child in state Starting with no tools, or "spawn '{command}': {error}".
    static std::expected<ManagedServer, std::string> start(McpServerConfig config,
                                                           ExchangeLimits limits = {});

    // "initialize", then the "notifications/initialized" notification.
    std::expected<void, std::string> handshake();
    // One request and its reply: the reply's "result" (null when it has none, or when the reply
    // is not an object), or the failure ("RPC error: ..." for a reply with an "error").
    std::expected<nlohmann::json, std::string> rpc_call(
        std::string_view method, const std::optional<nlohmann::json>& params = std::nullopt);
    // "tools/list": the tools of its reply in order (empty when the result lists none); the
    // stored tools are left as they are.
    std::expected<std::vector<McpToolInfo>, std::string> discover_tools();
    // SIGKILL and the wait for the child's end, unless that already happened; failures ignored.
    void kill() noexcept { child_.kill(); }

    const McpServerConfig& config() const noexcept { return config_; }
    const std::string& name() const noexcept { return config_.name; }
    // -1 once the child was collected.
    pid_t pid() const noexcept { return child_.pid(); }
    const std::vector<McpToolInfo>& tools() const noexcept { return tools_; }
    void set_tools(std::vector<McpToolInfo> tools) { tools_ = std::move(tools); }
    const ServerStatus& status() const noexcept { return status_; }
    void set_status(ServerStatus status) { status_ = std::move(status); }

  private:
    ManagedServer(McpServerConfig config, SpawnedChild child, ExchangeLimits limits);

    std::expected<void, std::string> write_line(std::string line,
                                                std::chrono::steady_clock::time_point deadline);

    McpServerConfig config_;
    ChildProcess child_;
    UniqueFd input_;
    LineReader output_;
    std::vector<McpToolInfo> tools_;
    ServerStatus status_;
    ExchangeLimits limits_;
};

}  // namespace trevalo::mcp

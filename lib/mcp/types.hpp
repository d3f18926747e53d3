#pragma once

// The records of the MCP manager: how a tool server is started, the tools it lists, where it
// stands and the summary of one server that the admin API shows.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trevalo::mcp {

struct McpServerConfig {
    // Used in tool names, log lines and admin results.
    std::string name;
    // A path when it holds "/", else a program looked up on the child's PATH.
    std::string command;
    std::vector<std::string> args;
    // Added to the environment the child inherits, replacing variables of the same name.
    std::map<std::string, std::string> env;

    bool operator==(const McpServerConfig&) const = default;
};

struct McpToolInfo {
    // The server's name, "_" and the tool's name.
    std::string name;
    std::string original_name;
    std::string server;
    std::string description;

    bool operator==(const McpToolInfo&) const = default;
};

enum class ServerState : std::uint8_t {
    Starting,  // started, not yet greeted and listed
    Running,   // greeted, its tools listed
    Error,     // a greeting or listing failed; never asked again
};

// Where a server stands, with the failure that put it in error.
struct ServerStatus {
    ServerState state = ServerState::Starting;
    // Empty unless `state` is Error.
    std::string failure{};

    bool operator==(const ServerStatus&) const = default;
};

// "starting", "running" or "error: {failure}": the status as admin answers show it.
std::string status_text(const ServerStatus& status);

struct McpServerInfo {
    std::string name;
    std::uint64_t tool_count = 0;
    ServerStatus status;

    bool operator==(const McpServerInfo&) const = default;
};

}  // namespace trevalo::mcp

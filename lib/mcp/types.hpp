#pragma once

// The records of the MCP manager: how a tool server is started, the tools it lists and the
// summary of one server that the admin API shows.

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

struct McpServerInfo {
    std::string name;
    std::uint64_t tool_count = 0;
    std::string status;

    bool operator==(const McpServerInfo&) const = default;
};

}  // namespace trevalo::mcp

#pragma once

// What the MCP tests share: a fake tool server's configuration, and readable failures (the
// manager's records and outcomes as text).

#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/types.hpp"
#include "support/fake_mcp.hpp"

namespace trevalo::mcp {

// The fake tool server under `name`, run with `args`.
inline McpServerConfig fake(std::string name, std::vector<std::string> args) {
    return McpServerConfig{std::move(name), testing::kFakeMcp, std::move(args), {}};
}

inline void PrintTo(const ServerStatus& status, std::ostream* out) {
    *out << status_text(status);
}

inline void PrintTo(const McpServerInfo& info, std::ostream* out) {
    *out << "{" << info.name << ", " << info.tool_count << ", " << status_text(info.status) << "}";
}

inline void PrintTo(const McpToolInfo& tool, std::ostream* out) {
    *out << "{" << tool.name << ", " << tool.original_name << ", " << tool.server << ", "
         << tool.description << "}";
}

// "ok", or the failure's text.
template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
    return result ? "ok" : result.error();
}

// "result " and the compact JSON, or the failure's text.
inline std::string outcome(const std::expected<nlohmann::json, std::string>& result) {
    return result ? "result " + result->dump() : result.error();
}

}  // namespace trevalo::mcp

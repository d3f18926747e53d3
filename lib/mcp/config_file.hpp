#pragma once

// The MCP configuration file: a JSON object whose "mcpServers" lists the servers to start.
//
//     {"mcpServers": [{"name": "files", "command": "mcp-files", "args": ["--root", "/srv"],
//                      "env": {"LOG": "warn"}}]}
//
// "name" and "command" are texts and required; "args" (texts) and "env" (text values) may be
// missing, but null is refused like any other wrong type. Unknown keys are skipped; a key given
// twice in the root or in an entry refuses the file.

#include <expected>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "mcp/types.hpp"

namespace trevalo::mcp {

// The servers in file order, or the reader's error: one bad entry refuses the whole file.
std::expected<std::vector<McpServerConfig>, json::Error> parse_config_file(std::string_view text);

}  // namespace trevalo::mcp

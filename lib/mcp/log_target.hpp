#pragma once

#include <string_view>

namespace trevalo::mcp {

// Where the MCP manager reports its servers' starts, failures and removals.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::mcp";

}  // namespace trevalo::mcp

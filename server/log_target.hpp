#pragma once

#include <string_view>

namespace trevalo::server {

// The program's own start-up and shutdown lines; off under the default filter.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_server";
// What escapes a worker loop.
inline constexpr std::string_view kRuntimeLogTarget = "nimbra_trevalo_server::runtime";

}  // namespace trevalo::server

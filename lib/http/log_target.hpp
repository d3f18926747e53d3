#pragma once

#include <string_view>

namespace trevalo::http {

// Where the HTTP server's own reports go.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::http";

}  // namespace trevalo::http

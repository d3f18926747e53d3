#pragma once

#include <string_view>

namespace trevalo::auth {

// Where the admin token checks report.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::auth";

}  // namespace trevalo::auth

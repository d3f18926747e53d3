#pragma once

#include <string_view>

namespace trevalo::registry {

// Where the registry reports, and below it the models file's reading and writing.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::registry";
inline constexpr std::string_view kLoaderLogTarget = "nimbra_trevalo_lib::registry::loader";

}  // namespace trevalo::registry

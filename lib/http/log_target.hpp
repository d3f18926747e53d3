#pragma once

#include <string_view>

namespace trevalo::http {

// Where lib/http's own reports go: accept failures, exceptions a connection or a body stopped.
// The request-tracing layer logs under diag::kHttpTraceTarget instead, which the default filter
// names and so lives with it.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::http";

}  // namespace trevalo::http

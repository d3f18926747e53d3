#pragma once

// The server routine: start-up in a fixed order, the two sockets, the serving loop and the
// shutdown on SIGINT or SIGTERM.

#include <expected>
#include <string_view>

#include "config/error.hpp"
#include "runtime.hpp"

namespace trevalo::server {

// The target of the program's own log lines; off under the default filter.
inline constexpr std::string_view kTarget = "nimbra_trevalo_server";

// Runs until a signal (success, after both socket files were removed) or the first fatal error:
// configuration, registry, socket directory, binding or accepting. Start-up runs on the calling
// thread; connections are served on the runtime's threads.
std::expected<void, config::ContextError> run_server(Runtime& runtime);

}  // namespace trevalo::server

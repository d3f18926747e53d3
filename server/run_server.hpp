#pragma once

// The server routine: start-up in a fixed order, the two sockets, the serving loop and the
// shutdown on SIGINT or SIGTERM.

#include <expected>

#include "config/config.hpp"
#include "config/error.hpp"
#include "diag/log.hpp"
#include "runtime.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::server {

// What start-up does before any other thread exists: the logging facility from its variable,
// then the configuration, whose .env files are merged into the process environment (setenv is
// only safe while no other thread can read the environment).
struct Startup {
    diag::ReloadHandle log_reload;
    config::Config config;
};
std::expected<Startup, config::ContextError> load_startup();

// Runs until a signal (success, after both socket files were removed) or the first fatal error:
// registry, socket directory, binding or accepting. Start-up runs on the calling thread;
// connections are served on the runtime's threads. Every upstream client is made with
// `upstream_options`.
std::expected<void, config::ContextError> run_server(Runtime& runtime, Startup startup,
                                                     upstream::ClientOptions upstream_options);

}  // namespace trevalo::server

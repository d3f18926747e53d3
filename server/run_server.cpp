#include "run_server.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/routers.hpp"
#include "api/state.hpp"
#include "config/config.hpp"
#include "diag/log.hpp"
#include "http/listener.hpp"
#include "log_target.hpp"
#include "logging/operation_logger.hpp"
#include "mcp/manager.hpp"
#include "middleware/admin_auth.hpp"
#include "middleware/apikey.hpp"
#include "openai/provider_map.hpp"
#include "registry/registry.hpp"
#include "service/chat.hpp"
#include "service/embedding.hpp"
#include "service/stt.hpp"
#include "service/tts.hpp"
#include "sockets.hpp"

namespace trevalo::server {

namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

// A fatal internal error: the process ends at once, without clean-up, as a failed runtime does.
[[noreturn]] void die(std::string_view message, const boost::system::error_code& cause) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(),
                 cause.message().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

// SIGINT and SIGTERM stop ending the process from here on.
std::unique_ptr<asio::signal_set> install_signal_listeners(const asio::any_io_executor& executor) {
    auto signals = std::make_unique<asio::signal_set>(executor);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) die("failed to install Ctrl+C handler", ec);
    signals->add(SIGTERM, ec);
    if (ec) die("failed to install SIGTERM handler", ec);
    return signals;
}

asio::awaitable<int> shutdown_signal(asio::signal_set& signals) {
    const int number = co_await signals.async_wait(asio::use_awaitable);
    TREVALO_LOG_INFO(kLogTarget, "Received {}, shutting down gracefully...",
                     number == SIGINT ? "SIGINT" : "SIGTERM");
    co_return number;
}

// Shuts the MCP manager down when start-up or serving ends, before the runtime stops: every child
// is killed and waited for, and no exchange is left to hand a result to a stopped event loop.
class McpShutdown {
  public:
    explicit McpShutdown(std::shared_ptr<mcp::McpManager> manager) : manager_(std::move(manager)) {}
    McpShutdown(const McpShutdown&) = delete;
    McpShutdown& operator=(const McpShutdown&) = delete;
    ~McpShutdown() { manager_->shutdown(); }

  private:
    std::shared_ptr<mcp::McpManager> manager_;
};

// The MCP servers of the configuration file, when one is named, then the two defaults. Failures
// are logged; start-up goes on.
void load_mcp_servers(mcp::McpManager& manager, const std::optional<std::string>& config_path) {
    if (config_path) {
        if (auto loaded = manager.load_from_config(*config_path); loaded) {
            TREVALO_LOG_INFO(kLogTarget, "MCP servers loaded from {}", *config_path);
        } else {
            TREVALO_LOG_WARN(kLogTarget, "Failed to load MCP config: {}", loaded.error());
        }
    }
    manager.load_defaults();
}

struct Listener {
    BoundSocket socket;
    std::shared_ptr<const http::Router> router;
};

// The three-way wait: whichever of the two accept loops and the signal ends first ends it;
// the others are cancelled, which closes their listeners.
asio::awaitable<std::expected<void, config::ContextError>> serve(Listener rpc, Listener rest,
                                                                 asio::signal_set& signals,
                                                                 Runtime& runtime) {
    http::AcceptOptions options;
    options.connections = runtime.connections();
    options.connection_executor = [&runtime] { return runtime.next_connection_executor(); };
    const SocketFile rpc_file = rpc.socket.file;
    const SocketFile rest_file = rest.socket.file;
    auto rpc_loop = http::accept_loop(std::move(rpc.socket.listener), rpc.router, options);
    auto rest_loop = http::accept_loop(std::move(rest.socket.listener), rest.router, options);
    auto signal = shutdown_signal(signals);
    // Named steps: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto either_loop = std::move(rpc_loop) || std::move(rest_loop);
    auto first = std::move(either_loop) || std::move(signal);
    const auto outcome = co_await std::move(first);
    if (outcome.index() == 0) {
        co_return std::unexpected(config::ContextError::from_system(std::get<0>(outcome)));
    }
    if (outcome.index() == 1) {
        co_return std::unexpected(config::ContextError::from_system(std::get<1>(outcome)));
    }
    TREVALO_LOG_INFO(kLogTarget, "Shutting down, cleaning up sockets...");
    rpc_file.remove();
    rest_file.remove();
    co_return std::expected<void, config::ContextError>();
}

// The serving tail: socket paths, directories, stale files, both listeners, then the wait.
std::expected<void, config::ContextError> serve_sockets(Runtime& runtime, http::Router rpc_router,
                                                        http::Router rest_router) {
    const std::string rpc_path = socket_path();
    const std::string rest_path = rest_socket_path();
    if (auto ready = prepare_socket_path(rpc_path); !ready) return ready;
    if (auto ready = prepare_socket_path(rest_path); !ready) return ready;
    auto rpc = bind_socket(runtime.executor(), rpc_path);
    if (!rpc) return std::unexpected(std::move(rpc.error()));
    auto rest = bind_socket(runtime.executor(), rest_path);
    if (!rest) return std::unexpected(std::move(rest.error()));

    // Listening for the signals before the socket lines: whoever waits for those lines to send a
    // signal must find it handled.
    auto signals = install_signal_listeners(runtime.executor());
    TREVALO_LOG_INFO(kLogTarget, "RPC socket:  unix:{}", rpc_path);
    TREVALO_LOG_INFO(kLogTarget, "REST socket: unix:{}", rest_path);

    Listener rpc_listener{std::move(*rpc),
                          std::make_shared<const http::Router>(std::move(rpc_router))};
    Listener rest_listener{std::move(*rest),
                           std::make_shared<const http::Router>(std::move(rest_router))};
    // On the first loop, with the listeners and the signals: one thread runs it, so when one
    // branch of the wait ends, the others are cancelled on the thread that runs them.
    auto done =
        asio::co_spawn(runtime.executor(),
                       serve(std::move(rpc_listener), std::move(rest_listener), *signals, runtime),
                       asio::use_future);
    std::expected<void, config::ContextError> result;
    try {
        result = done.get();
    } catch (const std::exception& error) {
        result = std::unexpected(config::ContextError(error.what()));
    }
    // Dropping the listeners gives both signals their default action back; from here on a
    // second signal must change nothing.
    signals.reset();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    return result;
}

}  // namespace

std::expected<Startup, config::ContextError> load_startup() {
    diag::ReloadHandle reload = diag::install_from_env();
    TREVALO_LOG_INFO(kLogTarget, "Starting Nimbra Trevalo Server");

    auto loaded = config::Config::load();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    TREVALO_LOG_INFO(kLogTarget, "Loaded configuration");
    return Startup{std::move(reload), std::move(*loaded)};
}

std::expected<void, config::ContextError> run_server(Runtime& runtime, Startup startup,
                                                     upstream::ClientOptions upstream_options) {
    diag::ReloadHandle reload = std::move(startup.log_reload);
    config::Config config = std::move(startup.config);

    providers::ProviderMap providers = openai::create_providers(config, upstream_options);
    TREVALO_LOG_INFO(kLogTarget, "Initialized {} providers", providers.size());

    auto registry = registry::Registry::load(config.models_config_path, providers);
    if (!registry) return std::unexpected(std::move(registry.error()));
    TREVALO_LOG_INFO(kLogTarget, "Loaded {} models", (*registry)->active_models().size());

    std::shared_ptr<middleware::ApiKeyManager> api_keys;
    if (auto store =
            middleware::ApiKeyManager::open(std::string(middleware::kApiKeyDatabaseFile))) {
        api_keys = std::make_shared<middleware::ApiKeyManager>(std::move(*store));
        TREVALO_LOG_INFO(kLogTarget, "API key manager initialized");
    } else {
        TREVALO_LOG_WARN(kLogTarget, "Failed to initialize API key manager: {}",
                         store.error().message);
    }

    auto mcp_manager = std::make_shared<mcp::McpManager>();
    const McpShutdown mcp_shutdown(mcp_manager);
    load_mcp_servers(*mcp_manager, config.mcp_config_path);

    auto admin_auth = std::make_shared<const middleware::AdminAuth>(middleware::AdminAuth{
        .admin_token = config.admin_token, .jwt_secret = config.nimbra_secret});
    if (admin_auth->admin_token || admin_auth->jwt_secret) {
        TREVALO_LOG_INFO(kLogTarget, "Admin authentication enabled");
    } else {
        TREVALO_LOG_WARN(kLogTarget,
                         "No admin credentials configured (ADMIN_TOKEN or NIMBRA_SECRET): admin "
                         "access is closed");
    }

    registry::ModelMap models_config = (*registry)->configured_models();
    std::string models_config_path = config.models_config_path;
    const api::AppState state = api::make_app_state({
        .config = std::move(config),
        .upstream_options = std::move(upstream_options),
        .providers = std::move(providers),
        .registry = std::move(*registry),
        .operation_logger = std::make_shared<logging::OperationLogger>(),
        .log_reload_handle = std::move(reload),
        .log_level = "info",
        .api_key_manager = std::move(api_keys),
        .mcp_manager = std::move(mcp_manager),
        .models_config = std::move(models_config),
        .models_config_path = std::move(models_config_path),
    });
    http::Router rpc = api::create_rpc_router(state, std::move(admin_auth));
    http::Router rest = api::create_rest_router(state);
    return serve_sockets(runtime, std::move(rpc), std::move(rest));
}

}  // namespace trevalo::server

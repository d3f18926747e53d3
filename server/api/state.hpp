#pragma once

// The shared application state, made once at start-up; both routers hold it and hand it to every
// request by reference. Every field is a shared handle (or a plain copy); what changes at run time
// changes behind its own lock and is replaced whole, never edited in place. No lock here is held
// across an await or an upstream call.

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "diag/log.hpp"
#include "logging/operation_logger.hpp"
#include "middleware/apikey.hpp"
#include "middleware/metrics.hpp"
#include "providers/provider.hpp"
#include "registry/registry.hpp"
#include "registry/types.hpp"
#include "service/chat.hpp"
#include "service/embedding.hpp"
#include "service/stt.hpp"
#include "service/tts.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::mcp {
class McpManager;
}  // namespace trevalo::mcp

namespace trevalo::api {

// A value behind a reader-writer lock. Readers take a copy under the shared lock and work on the
// copy; writers replace the value whole.
template <class T>
class Locked {
  public:
    explicit Locked(T value) : value_(std::move(value)) {}

    T copy() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

    void replace(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

    // Runs `f` on the value under the shared lock; `f` must not block or await.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    // Runs `f` on the value under the exclusive lock; `f` must not block or await.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

// An immutable object that is replaced whole: a request copies the handle under the shared lock
// (one reference count) and finishes on that object even if it is swapped meanwhile.
template <class T>
using Swappable = Shared<std::shared_ptr<const T>>;

struct AppState {
    Shared<config::Config> config;
    // Serialises the provider-key changes from reading a key list to the last replacement of
    // their rebuild; taken only by those changes, never by readers, and always before `config`.
    std::shared_ptr<std::mutex> key_change_mutex;
    Swappable<service::ChatService> chat_service;
    Swappable<service::TtsService> tts_service;
    Swappable<service::SttService> stt_service;
    Swappable<service::EmbeddingService> embedding_service;
    Swappable<registry::Registry> registry;
    std::shared_ptr<middleware::Metrics> metrics;
    std::shared_ptr<logging::OperationLogger> operation_logger;
    std::shared_ptr<diag::ReloadHandle> log_reload_handle;
    Shared<std::string> log_level;
    // Absent when the key store could not be opened at start-up.
    std::shared_ptr<middleware::ApiKeyManager> api_key_manager;
    // Owns the MCP children; start-up shuts it down (killing them) once serving has ended.
    std::shared_ptr<mcp::McpManager> mcp_manager;
    std::chrono::steady_clock::time_point start_time{};
    Shared<registry::ModelMap> models_config;
    std::string models_config_path;
    // The settings of every upstream client, also those a provider-key change builds.
    upstream::ClientOptions upstream_options;
};

// What start-up has made when the state is assembled.
struct AppStateParts {
    config::Config config;
    upstream::ClientOptions upstream_options;
    providers::ProviderMap providers;
    registry::RegistryHandle registry;
    std::shared_ptr<logging::OperationLogger> operation_logger;
    diag::ReloadHandle log_reload_handle;
    std::string log_level;
    // Null when the key store could not be opened.
    std::shared_ptr<middleware::ApiKeyManager> api_key_manager;
    // Null gives an empty manager.
    std::shared_ptr<mcp::McpManager> mcp_manager;
    registry::ModelMap models_config;
    std::string models_config_path;
};

// The state over `parts`: the services over its registry and providers, each changing value
// behind a lock of its own, new metrics, and the start instant.
AppState make_app_state(AppStateParts parts);

}  // namespace trevalo::api

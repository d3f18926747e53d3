/*
 * Puts the start-up parts into the shared state that handlers use. Values that change at run time
 * go behind a lock, and the services and registry are held as immutable objects behind a swappable
 * pointer.
 */
#include "api/state.hpp"

#include <utility>

#include "mcp/manager.hpp"

namespace trevalo::api {
namespace {

template <class T>
Shared<T> share(T value) {
    return std::make_shared<Locked<T>>(std::move(value));
}

// Two levels: the outer lock guards which object is current, the inner pointer keeps that object
// alive for whoever copied it. Replacing it never touches a copy in use.
template <class T>
Swappable<T> share_swappable(T value) {
    return share<std::shared_ptr<const T>>(std::make_shared<const T>(std::move(value)));
}

}  // namespace

AppState make_app_state(AppStateParts parts) {
    // These two are only referred to and, unlike most other parts, not moved from below: all four
    // services and the registry field are built from them.
    const registry::RegistryHandle& registry = parts.registry;
    const providers::ProviderMap& providers = parts.providers;
    return AppState{
        .config = share(std::move(parts.config)),
        .key_change_mutex = std::make_shared<std::mutex>(),
        .chat_service = share_swappable(service::ChatService(registry, providers)),
        .tts_service = share_swappable(service::TtsService(providers, registry)),
        .stt_service = share_swappable(service::SttService(providers, registry)),
        .embedding_service = share_swappable(service::EmbeddingService(registry, providers)),
        .registry = share(registry),
        .metrics = std::make_shared<middleware::Metrics>(),
        .operation_logger = std::move(parts.operation_logger),
        .log_reload_handle =
            std::make_shared<diag::ReloadHandle>(std::move(parts.log_reload_handle)),
        .log_level = share(std::move(parts.log_level)),
        .api_key_manager = std::move(parts.api_key_manager),
        .mcp_manager =
            parts.mcp_manager ? std::move(parts.mcp_manager) : std::make_shared<mcp::McpManager>(),
        .start_time = std::chrono::steady_clock::now(),
        .models_config = share(std::move(parts.models_config)),
        .models_config_path = std::move(parts.models_config_path),
        .upstream_options = std::move(parts.upstream_options),
    };
}

}  // namespace trevalo::api

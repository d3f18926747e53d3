/*
 * Sends an embedding request either to one backend of a known model or along a short list of fixed
 * instances. create_embeddings asks the registry first; if the cheapest backend of the model has
 * an instance, the outcome of that call is final, an error included. Otherwise the loop over
 * kFallbackInstances tries the instances that exist, in list order. The registry and the provider
 * map are only read.
 */
#include "service/embedding.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <string_view>
#include <utility>

#include "diag/log.hpp"
#include "service/candidates.hpp"
#include "service/log_target.hpp"

namespace trevalo::service {
namespace {

using providers::ProviderError;

// Exact instance names: the numbered instances of a provider with several keys are not tried.
constexpr std::array<std::string_view, 2> kFallbackInstances{"openai", "openrouter"};

}  // namespace

EmbeddingService::EmbeddingService(registry::RegistryHandle registry,
                                   providers::ProviderMap providers)
    : registry_(std::move(registry)), providers_(std::move(providers)) {}

boost::asio::awaitable<std::expected<providers::EmbeddingResponse, ProviderError>>
EmbeddingService::create_embeddings(providers::EmbeddingRequest request) const {
    if (const auto* model = registry_->get_model(request.model);
        model != nullptr && !model->backends.empty()) {
        // Relies on the non-empty check above. If the instance of this one backend is missing, the
        // model's other backends are not considered and the fallback list takes over.
        const auto& backend = cheapest_backend(model->backends);
        if (const auto instance = providers_.find(backend.provider); instance != providers_.end()) {
            const auto provider = instance->second;
            auto routed = request;
            routed.model = backend.model_id;
            co_return co_await provider->create_embeddings(std::move(routed));
        }
    }

    for (const std::string_view name : kFallbackInstances) {
        const auto instance = providers_.find(name);
        if (instance == providers_.end()) continue;
        const auto provider = instance->second;
        // The call consumes its copy, so `request` stays whole for the next instance.
        auto attempt = request;
        auto embeddings = co_await provider->create_embeddings(std::move(attempt));
        if (embeddings) co_return std::move(*embeddings);
        // Abandoned by its client: the attempt was cancelled, and no other instance is tried.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            co_return std::unexpected(std::move(embeddings.error()));
        }
        TREVALO_EVENT(diag::Level::Warn, kEmbeddingLogTarget)
            .field("provider", name)
            .field("error", embeddings.error().to_string())
            .msg("Embedding provider failed, trying next");
    }
    // Reached both when neither fallback instance exists and when those that do have failed; their
    // own errors then appear only in the log.
    co_return std::unexpected(ProviderError::Other{"No embedding provider available"});
}

}  // namespace trevalo::service

/*
 * Turns a speech request into a list of candidate backends and tries them one after another.
 * create_speech looks the model up, refuses one without the "tts" capability, and then walks a
 * sorted copy of its backends in its own loop. The first stream obtained ends the loop; a missing
 * instance or a failed call moves it on to the next candidate.
 */
#include "service/tts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "diag/log.hpp"
#include "service/candidates.hpp"

namespace trevalo::service {
namespace {

using providers::ProviderError;

constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::service::tts";

// Compares whole words, letter case included: "tts" matches, "TTS" does not.
bool has_capability(const registry::InternalModelInfo& model, std::string_view word) {
    return std::ranges::find(model.capabilities, word) != model.capabilities.end();
}

}  // namespace

TtsService::TtsService(providers::ProviderMap providers, registry::RegistryHandle registry)
    : providers_(std::move(providers)), registry_(std::move(registry)) {}

boost::asio::awaitable<std::expected<std::unique_ptr<providers::SpeechStream>, ProviderError>>
TtsService::create_speech(providers::TtsRequest request) const {
    const std::string model_name = request.model;
    std::vector<registry::Backend> candidates;
    if (const auto* model = registry_->get_model(model_name)) {
        if (!has_capability(*model, "tts")) {
            TREVALO_LOG_WARN(kLogTarget, "Model {} is not a TTS model", model_name);
            co_return std::unexpected(
                ProviderError::Other{fmt::format("Model {} does not support TTS", model_name)});
        }
        // The smallest priority number goes first and cost plays no part. Backends with priorities
        // 2, 1, 1 are tried in the order second, third, first.
        candidates = by_priority(model->backends);
    } else {
        // Nothing to fall back to yet: the request ends with the no-provider error below.
        TREVALO_LOG_WARN(kLogTarget, "Model {} not found in registry, using fallback", model_name);
    }

    for (const auto& candidate : candidates) {
        const auto instance = providers_.find(candidate.provider);
        if (instance == providers_.end()) {
            TREVALO_EVENT(diag::Level::Debug, kLogTarget)
                .field("provider", candidate.provider)
                .msg("Provider not available, skipping");
            continue;
        }
        const auto provider = instance->second;
        // Each candidate gets a fresh copy, since the call below moves it away and the upstream
        // model id differs from one backend to the next.
        auto attempt = request;
        attempt.model = candidate.model_id;
        auto speech = co_await provider->create_speech(std::move(attempt));
        if (speech) {
            TREVALO_EVENT(diag::Level::Info, kLogTarget)
                .field("model", model_name)
                .field("provider", candidate.provider)
                .msg("TTS request succeeded");
            // Ownership of the stream passes to the caller, and the remaining candidates are left
            // untried.
            co_return std::move(*speech);
        }
        TREVALO_EVENT(diag::Level::Warn, kLogTarget)
            .field("provider", candidate.provider)
            .field("error", speech.error().to_string())
            .msg("TTS provider failed, trying next");
    }
    // Three ways lead here: an unknown model with no candidates, candidates without an instance,
    // and attempts that failed.
    co_return std::unexpected(
        ProviderError::Other{fmt::format("No TTS provider available for model {}", model_name)});
}

}  // namespace trevalo::service

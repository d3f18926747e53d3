/*
 * Turns a transcription request into an ordered list of candidate backends and leaves the attempts
 * to try_candidates. create_transcription looks the model up, refuses one without the "stt"
 * capability, and otherwise takes a sorted copy of its backends. The result or final error of
 * try_candidates is passed back as it is.
 */
#include "service/stt.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "diag/log.hpp"
#include "service/candidates.hpp"
#include "service/failover.hpp"
#include "service/log_target.hpp"

namespace trevalo::service {
namespace {

using providers::ProviderError;

}  // namespace

SttService::SttService(providers::ProviderMap providers, registry::RegistryHandle registry)
    : providers_(std::move(providers)), registry_(std::move(registry)) {}

boost::asio::awaitable<std::expected<providers::SttResponse, ProviderError>>
SttService::create_transcription(providers::SttRequest request) const {
    const std::string model_name = request.model;
    std::vector<registry::Backend> candidates;
    if (const auto* model = registry_->get_model(model_name)) {
        if (!model->has_capability("stt")) {
            TREVALO_LOG_WARN(kSttLogTarget, "Model {} is not an STT model", model_name);
            co_return std::unexpected(
                ProviderError::Other{fmt::format("Model {} does not support STT", model_name)});
        }
        candidates = by_cost_then_priority(model->backends);
    } else {
        // Nothing to fall back to yet: the request ends with the no-provider error below.
        TREVALO_LOG_WARN(kSttLogTarget, "Model {} not found in registry, using fallback", model_name);
    }

    // May move from `attempt` because try_candidates makes a new copy of the request for each
    // candidate.
    const auto send = [](const providers::ProviderInstance& provider, auto& attempt) {
        return provider.create_transcription(std::move(attempt));
    };
    // The result type is spelled out because it occurs only in the return type of try_candidates
    // and cannot be deduced.
    co_return co_await try_candidates<providers::SttResponse>(
        providers_, std::move(candidates), std::move(request), send, kSttLogTarget, "STT");
}

}  // namespace trevalo::service

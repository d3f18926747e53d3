#pragma once

// The failover loop that the speech and transcription services share: each candidate backend in
// turn, skipping providers without an instance, until one answers.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/log.hpp"
#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "registry/types.hpp"

namespace trevalo::service {

// `call(instance, attempt)` sends one attempt, whose model is the candidate's upstream id, and
// may move from it. It takes the attempt by reference: a by-value argument made inside a
// co_await expression is destroyed twice by g++ 12.
// `label` names the kind of request ("TTS", "STT") in the log lines and the final error.
template <class Result, class Request, class Call>
boost::asio::awaitable<std::expected<Result, providers::ProviderError>> try_candidates(
    const providers::ProviderMap& providers, std::vector<registry::Backend> candidates,
    Request request, Call call, std::string_view log_target, std::string_view label) {
    const std::string model_name = request.model;
    for (const auto& candidate : candidates) {
        const auto instance = providers.find(candidate.provider);
        if (instance == providers.end()) {
            TREVALO_EVENT(diag::Level::Debug, log_target)
                .field("provider", candidate.provider)
                .msg("Provider not available, skipping");
            continue;
        }
        const auto provider = instance->second;
        // A copy shares any shared bytes of the request (the audio); only the model differs.
        auto attempt = request;
        attempt.model = candidate.model_id;
        auto result = co_await call(*provider, attempt);
        if (result) {
            TREVALO_EVENT(diag::Level::Info, log_target)
                .field("model", model_name)
                .field("provider", candidate.provider)
                .msg("{} request succeeded", label);
            co_return std::move(*result);
        }
        // Abandoned by its client: the attempt was cancelled, and no other backend is tried.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            co_return std::unexpected(std::move(result.error()));
        }
        TREVALO_EVENT(diag::Level::Warn, log_target)
            .field("provider", candidate.provider)
            .field("error", result.error().to_string())
            .msg("{} provider failed, trying next", label);
    }
    co_return std::unexpected(providers::ProviderError::Other{
        fmt::format("No {} provider available for model {}", label, model_name)});
}

}  // namespace trevalo::service

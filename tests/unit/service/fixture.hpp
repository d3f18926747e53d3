#pragma once

// Fake provider instances that answer in their own name into one call log, and a registry read
// from models-file text, for the service tests.

#include <expected>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "registry/loader.hpp"
#include "registry/registry.hpp"
#include "support/fake_provider.hpp"
#include "support/run.hpp"

namespace trevalo::service::testing {

using trevalo::testing::CallLog;
using trevalo::testing::run;

// Answers every operation with a record naming the instance: a chat answer {id: name, model:
// the model asked for}, a stream of that model as content then the last chunk, "audio from
// {name}" (then a failed block when `broken_speech`), "text from {name}", embeddings of model
// {name}. When `failing`, every operation fails with "API error: HTTP 503 Service Unavailable:
// {name} down".
inline trevalo::testing::Script answers_in_own_name(const std::string& name, bool failing,
                                                    bool broken_speech) {
    using namespace trevalo::testing;
    if (failing) {
        const auto down = std::unexpected(upstream_down(name));
        return {.chat = down,
                .chat_stream = down,
                .speech = down,
                .transcription = down,
                .embeddings = down};
    }
    Audio audio{std::make_shared<const std::string>("audio from " + name)};
    if (broken_speech) audio.emplace_back(std::unexpect, "Stream error: connection reset");
    return {
        .chat =
            [name](const providers::ChatRequest& request) {
                return providers::ChatResponse{
                    .id = name, .object = "chat.completion", .model = request.model};
            },
        .chat_stream =
            [name](const providers::ChatRequest& request) {
                return Chunks{{.id = name, .content = request.model}, {.id = name, .done = true}};
            },
        .speech = std::move(audio),
        .transcription = providers::SttResponse{.text = "text from " + name},
        .embeddings = providers::EmbeddingResponse{.object = "list", .model = name},
    };
}

// Fakes under the given instance names, all recording into `log`; those in `failing` fail
// every call, those in `broken_speech` break their speech answer after its first block.
inline providers::ProviderMap fake_providers(const std::shared_ptr<CallLog>& log,
                                             std::initializer_list<std::string> names,
                                             const std::set<std::string>& failing = {},
                                             const std::set<std::string>& broken_speech = {}) {
    providers::ProviderMap map;
    for (const auto& name : names) {
        map.emplace(name, std::make_shared<const trevalo::testing::FakeProvider>(
                              name,
                              answers_in_own_name(name, failing.contains(name),
                                                  broken_speech.contains(name)),
                              log));
    }
    return map;
}

// A registry resolved from models-file text; the text must parse.
inline registry::RegistryHandle registry_from_yaml(const std::string& yaml,
                                                   const providers::ProviderMap& providers) {
    auto parsed = registry::parse_models_yaml(yaml);
    if (!parsed) throw std::runtime_error("bad test fixture: " + parsed.error());
    return std::make_shared<const registry::Registry>(
        registry::Registry::from_config(std::move(*parsed), providers));
}

}  // namespace trevalo::service::testing

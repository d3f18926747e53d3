/*
 * Puts the REST handlers behind a real HTTP connection while the providers stay scripted.
 * `scripted` turns names and scripts into fake instances, `make_state` builds the registry,
 * services, metrics and log around them, and `Rest` serves the routes from that state. A test
 * sends requests through `Rest`, then reads the log, the counters and the calls recorded by the
 * fakes. This works because handlers, services and test share the same objects through shared
 * pointers.
 */
#pragma once

// The REST endpoints on an in-process server over a Unix socket, backed by scripted provider
// instances and a registry read from models-file text.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/chat.hpp"
#include "api/handlers.hpp"
#include "api/state.hpp"
#include "integration/http/harness.hpp"
#include "logging/operation_logger.hpp"
#include "registry/loader.hpp"
#include "registry/registry.hpp"
#include "support/fake_provider.hpp"

namespace trevalo::api::testing {

using http::testing::Client;
using http::testing::Reply;
using http::testing::TestServer;
using trevalo::testing::Audio;
using trevalo::testing::Chunks;
using trevalo::testing::FakeProvider;
using trevalo::testing::Script;
using trevalo::testing::upstream_down;

// chat-m: two backends, groq the cheaper; auto (cheapest) resolves to it.
// speech: priorities openai 1, groq 2. whisper-1: groq the cheaper. Every other model costs more
// than chat-m, so "auto" never picks it.
inline constexpr const char* kModels = R"(
models:
  chat-m:
    display_name: Chat
    capabilities: [chat]
    backends:
      - {provider: openai, model_id: gpt-up, priority: 1, input_cost: 2.5, output_cost: 10}
      - {provider: groq, model_id: llama-up, priority: 2, input_cost: 1, output_cost: 2}
  speech:
    display_name: Speech
    capabilities: [tts]
    backends:
      - {provider: groq, model_id: groq-voice, priority: 2, input_cost: 5, output_cost: 5}
      - {provider: openai, model_id: openai-voice, priority: 1, input_cost: 5, output_cost: 5}
  whisper-1:
    display_name: Whisper
    capabilities: [stt]
    backends:
      - {provider: openai, model_id: openai-whisper, priority: 1, input_cost: 9, output_cost: 9}
      - {provider: groq, model_id: groq-whisper, priority: 2, input_cost: 5, output_cost: 5}
  embed:
    display_name: Embed
    capabilities: [embedding]
    backends:
      - {provider: openai, model_id: openai-embed, priority: 1, input_cost: 5, output_cost: 5}
  offline:
    display_name: Offline
    backends:
      - {provider: sambanova, model_id: s1, priority: 1, input_cost: 0, output_cost: 0}
)";

using Providers = std::map<std::string, std::shared_ptr<const FakeProvider>>;

// The entries are made from the same shared pointers that `scripted` holds, so a call made by a
// service is recorded on the very object a test looks up by name.
inline providers::ProviderMap provider_map(const Providers& scripted) {
    providers::ProviderMap map;
    for (const auto& [name, provider] : scripted) map.emplace(name, provider);
    return map;
}

// Builds the state by hand around one registry and one provider map. The map also goes into the
// registry, which needs it to tell active models from those without an instance: "offline" in
// kModels names only sambanova and is not listed unless that instance exists.
inline AppState make_state(const providers::ProviderMap& map, const std::string& models) {
    auto parsed = registry::parse_models_yaml(models);
    // A broken models text stops the test here with the parser's message, instead of showing up
    // later as unknown models.
    if (!parsed) throw std::runtime_error("bad models fixture: " + parsed.error());
    auto registry = std::make_shared<const registry::Registry>(
        registry::Registry::from_config(std::move(*parsed), map));
    AppState state;
    state.config = std::make_shared<Locked<config::Config>>(config::Config{});
    // The constructors differ in argument order: chat and embedding take the registry first,
    // speech and transcription take the provider map first.
    state.chat_service = std::make_shared<Locked<std::shared_ptr<const service::ChatService>>>(
        std::make_shared<const service::ChatService>(registry, map));
    state.tts_service = std::make_shared<Locked<std::shared_ptr<const service::TtsService>>>(
        std::make_shared<const service::TtsService>(map, registry));
    state.stt_service = std::make_shared<Locked<std::shared_ptr<const service::SttService>>>(
        std::make_shared<const service::SttService>(map, registry));
    state.embedding_service =
        std::make_shared<Locked<std::shared_ptr<const service::EmbeddingService>>>(
            std::make_shared<const service::EmbeddingService>(registry, map));
    // The same registry pointer that the services were built with, so handlers reading it here and
    // the services work from one set of models.
    state.registry = std::make_shared<Locked<std::shared_ptr<const registry::Registry>>>(registry);
    state.metrics = std::make_shared<middleware::Metrics>();
    state.operation_logger = std::make_shared<logging::OperationLogger>();
    return state;
}

// The five routes as the REST router registers them, without its layers.
inline void add_rest_routes(http::Router& router, const AppState& state, ChatOptions options) {
    // Each handler captures its own copy of the state. The copies still point to the same metrics
    // and logger, which is why Rest can read from its `state_` what the handlers counted and
    // logged.
    router.route("/v1/chat/completions", http::post([state, options](http::Request& request) {
                     return chat_completions(state, request, options);
                 }));
    router.route("/v1/models", http::get([state](http::Request& request) {
                     return list_models(state, request);
                 }));
    router.route("/v1/audio/speech", http::post([state](http::Request& request) {
                     return create_speech(state, request);
                 }));
    router.route("/v1/audio/transcriptions", http::post([state](http::Request& request) {
                     return create_transcription(state, request);
                 }));
    router.route("/v1/embeddings", http::post([state](http::Request& request) {
                     return create_embeddings(state, request);
                 }));
}

// An operation-log record without its id, time and duration, which no test can fix.
inline std::string describe(const logging::LogEntry& entry) {
    std::string out = fmt::format("{} {} {} '{}'", logging::to_string(entry.operation),
                                  logging::to_string(entry.status), entry.model, entry.message);
    // Optional fields are added only when set and in this fixed order, so an expected line also
    // states which fields are absent: "chat completed auto 'Completed' provider=groq" means no
    // tokens and no cost were recorded.
    if (entry.tokens_in) out += fmt::format(" in={}", *entry.tokens_in);
    if (entry.tokens_out) out += fmt::format(" out={}", *entry.tokens_out);
    if (entry.cost_usd) out += fmt::format(" cost={}", *entry.cost_usd);
    if (entry.provider) out += " provider=" + *entry.provider;
    // The duration varies from run to run, so only its absence is shown. A finished record without
    // one gets this suffix and no longer equals the expected line; a started record may lack it.
    if (entry.status != logging::OperationStatus::Started && !entry.duration_ms) {
        out += " NO-DURATION";
    }
    return out;
}

// One server with its own state, alive as long as the object. The tests create one for each case,
// since the log and the counters add up over the requests sent to it.
class Rest {
  public:
    explicit Rest(Providers scripted, ChatOptions options = {})
        : Rest(provider_map(scripted), kModels, options) {
        // Moved only now, after the delegated constructor is done: `provider_map` reads the same
        // parameter before that.
        scripted_ = std::move(scripted);
    }
    // Any provider instances, with a registry read from `models`.
    Rest(const providers::ProviderMap& providers, const std::string& models,
         ChatOptions options = {})
        : state_(make_state(providers, models)),
          server_([this, options](http::Router& router, TestServer&) {
              // Reads `state_` through `this`, so `state_` has to be constructed before `server_`.
              add_rest_routes(router, state_, options);
          }) {}

    const AppState& state() const { return state_; }
    // Throws std::out_of_range for a name that wasn't scripted, and for any name when the object
    // was built from a ProviderMap, since `scripted_` is then empty.
    const FakeProvider& provider(const std::string& name) const { return *scripted_.at(name); }

    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& entry : state_.operation_logger->entries()) out.push_back(describe(entry));
        return out;
    }
    // requests_total / errors_total
    std::pair<std::uint64_t, std::uint64_t> counters() const {
        return {state_.metrics->requests_total(), state_.metrics->errors_total()};
    }

    std::unique_ptr<Client> connect() const { return std::make_unique<Client>(server_.path()); }

    // Sends one request on a new connection that asks to be closed afterwards.
    std::unique_ptr<Client> send(const std::string& method, const std::string& path,
                                 const std::string& content_type, const std::string& body) const {
        // The client is handed back with the answer still unread, so a caller can take a stream
        // piece by piece or close the connection in the middle of it.
        auto client = connect();
        std::string head =
            fmt::format("{} {} HTTP/1.1\r\nhost: rest\r\nconnection: close\r\n", method, path);
        // An empty type means no header at all, which lets tests send a request that lacks it.
        if (!content_type.empty()) head += "content-type: " + content_type + "\r\n";
        // Sent for a GET too, as 0. The size counts bytes, so a body of "{}" gives
        // "content-length: 2".
        head += fmt::format("content-length: {}\r\n\r\n", body.size());
        client->send(head + body);
        return client;
    }

    Reply request(const std::string& method, const std::string& path,
                  const std::string& content_type = "", const std::string& body = "") const {
        // The client lives until the whole reply is read, then its connection goes away. A
        // connection that ends without a reply becomes an exception, so callers can use the result
        // directly.
        auto client = send(method, path, content_type, body);
        auto reply = client->read_reply();
        if (!reply) throw std::runtime_error("no reply");
        return std::move(*reply);
    }

    Reply post_json(const std::string& path, const std::string& body) const {
        return request("POST", path, "application/json", body);
    }

  private:
    // The order matters: members are built from top to bottom and destroyed from bottom to top, so
    // the server goes away before the state and the fakes that its handlers use.
    Providers scripted_;
    AppState state_;
    TestServer server_;
};

// Each script is copied, as the elements of an initializer list are const. If a name is given
// twice, `emplace` keeps the first script.
inline Providers scripted(std::initializer_list<std::pair<std::string, Script>> scripts) {
    Providers out;
    for (const auto& [name, script] : scripts) {
        out.emplace(name, std::make_shared<const FakeProvider>(name, script));
    }
    return out;
}

}  // namespace trevalo::api::testing

/*
 * Checks which provider instances the speech, transcription and embedding services try, in what
 * order, and what the caller gets when they fail. Each test builds a service from a provider map
 * and a registry, runs one or more requests, and compares the call log with the expected
 * "instance:model" sequence. Many also capture the diagnostic events of the service's own target
 * and compare them as text lines, so log wording and field order are part of what is tested. The
 * three services differ in their rules: speech goes by priority, transcription by cost and then
 * priority, and embedding uses one backend or a fixed fallback list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "service/embedding.hpp"
#include "service/stt.hpp"
#include "service/tts.hpp"
#include "unit/service/fixture.hpp"

namespace trevalo::service {
namespace {

using providers::EmbeddingRequest;
using providers::ProviderError;
using providers::SttRequest;
using providers::TtsRequest;
using testing::CallLog;
using ::testing::ElementsAre;
using testing::fake_providers;
using testing::registry_from_yaml;
using testing::run;

constexpr std::string_view kTtsTarget = "nimbra_trevalo_lib::service::tts";
constexpr std::string_view kSttTarget = "nimbra_trevalo_lib::service::stt";
constexpr std::string_view kEmbeddingTarget = "nimbra_trevalo_lib::service::embedding";

// An event reduced to what the services promise: level, message and fields, e.g.
// "WARN TTS provider failed, trying next provider=a error=...".
std::vector<std::string> lines(const diag::ScopedCapture& capture, std::string_view target) {
    // Events of other targets are dropped, so the exact comparisons in the tests do not depend on
    // what other parts of the program log.
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
        if (event.target != target) continue;
        std::string line = std::string(diag::level_name(event.level)) + " " + event.message;
        for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
        out.push_back(std::move(line));
    }
    return out;
}

std::string error_text(const auto& outcome) {
    return outcome.has_value() ? "success" : outcome.error().to_string();
}

// speech: backends of priority 2, 1, 1; voice: one backend on an instance the map lacks.
constexpr const char* kSpeechModels = R"(
models:
  speech:
    display_name: Speech
    capabilities: [chat, tts]
    backends:
      - {provider: openai, model_id: speech-openai, priority: 2, input_cost: 0, output_cost: 0}
      - {provider: groq, model_id: speech-groq, priority: 1, input_cost: 9, output_cost: 9}
      - {provider: openrouter, model_id: speech-router, priority: 1, input_cost: 1, output_cost: 1}
  shouting:
    display_name: Upper-case capability
    capabilities: [TTS, STT]
    backends:
      - {provider: openai, model_id: loud, priority: 1, input_cost: 0, output_cost: 0}
  listen:
    display_name: Listen
    capabilities: [stt]
    backends:
      - {provider: openai, model_id: listen-openai, priority: 1, input_cost: 3, output_cost: 0}
      - {provider: groq, model_id: listen-groq, priority: 5, input_cost: 1, output_cost: 0}
      - {provider: openrouter, model_id: listen-router, priority: 2, input_cost: 0.5, output_cost: 0.5}
)";

// Priorities are 2 for openai and 1 for groq and openrouter, and equal priorities keep the order
// of the file, so the sequence is groq, openrouter, openai. Cost plays no part: openai is free yet
// comes last, and groq at 18 goes ahead of openrouter at 2. Since groq fails and openrouter
// accepts, openai is not called.
TEST(TtsService, TriesBackendsByPriorityUntilOneAccepts) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"}, {"groq"});
    const TtsService service(providers, registry_from_yaml(kSpeechModels, providers));
    diag::ScopedCapture capture;

    TtsRequest request{.model = "speech",
                       .input = "hello",
                       .voice = "alloy",
                       .response_format = "opus",
                       .speed = 1.5F};
    auto speech = run(service.create_speech(request));
    ASSERT_TRUE(speech.has_value()) << speech.error().to_string();
    const auto first = run((*speech)->next());
    // Two layers are checked: the optional is empty at the end of the stream, and the item inside
    // it can be an error instead of audio.
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(*first->value(), "audio from openrouter");

    EXPECT_EQ(log->targets(),
              (std::vector<std::string>{"groq:speech-groq", "openrouter:speech-router"}));
    // The instance must get the client's request with the model id swapped for the backend's own.
    // The success event, in contrast, names the model the client asked for.
    TtsRequest upstream = request;
    upstream.model = "speech-router";
    EXPECT_EQ(log->speech_requests().back(), upstream);
    EXPECT_THAT(lines(capture, kTtsTarget),
                ElementsAre("WARN TTS provider failed, trying next provider=groq "
                            "error=API error: HTTP 503 Service Unavailable: groq down",
                            "INFO TTS request succeeded model=speech provider=openrouter"));
}

// The registry was resolved with groq, but the service's map has no such instance. It is skipped
// with a DEBUG event and no call, then openrouter and openai are called and fail. The caller gets
// the service's own message, not the last provider's error, so the provider errors can be found in
// the WARN events alone.
TEST(TtsService, EveryBackendFailingOrMissingGivesTheServicesOwnError) {
    auto log = std::make_shared<CallLog>();
    const auto resolved_against = fake_providers(log, {"groq", "openai", "openrouter"});
    const TtsService service(
        fake_providers(log, {"openai", "openrouter"}, {"openai", "openrouter"}),
        registry_from_yaml(kSpeechModels, resolved_against));
    diag::ScopedCapture capture;

    TtsRequest request{.model = "speech", .input = "x", .voice = "v"};
    const auto speech = run(service.create_speech(request));
    EXPECT_EQ(error_text(speech), "Other error: No TTS provider available for model speech");
    EXPECT_EQ(log->targets(),
              (std::vector<std::string>{"openrouter:speech-router", "openai:speech-openai"}));
    EXPECT_THAT(
        lines(capture, kTtsTarget),
        ElementsAre("DEBUG Provider not available, skipping provider=groq",
                    "WARN TTS provider failed, trying next provider=openrouter error=API error: "
                    "HTTP 503 Service Unavailable: openrouter down",
                    "WARN TTS provider failed, trying next provider=openai error=API error: HTTP "
                    "503 Service Unavailable: openai down"));
}

// Failover ends once create_speech has returned a stream. Here groq accepts, delivers one block
// and then breaks; the caller sees that block followed by the error. Audio already handed out
// cannot be taken back, and the log shows that no second instance was called.
TEST(TtsService, AStreamThatBreaksAfterAcceptanceIsNotFailedOver) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"}, {}, {"groq"});
    const TtsService service(providers, registry_from_yaml(kSpeechModels, providers));

    const auto items = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        TtsRequest request{.model = "speech", .input = "x", .voice = "v"};
        auto speech = co_await service.create_speech(std::move(request));
        std::vector<std::string> out;
        if (!speech) co_return out;
        while (auto item = co_await (*speech)->next()) {
            out.push_back(item->has_value() ? *item->value() : item->error());
            // An error item ends the reading here; the stream is not asked for anything after it.
            if (!item->has_value()) break;
        }
        co_return out;
    }());
    EXPECT_THAT(items, ElementsAre("audio from groq", "Stream error: connection reset"));
    EXPECT_EQ(log->targets(), std::vector<std::string>{"groq:speech-groq"});
}

// Refusals that call no provider, for both audio services.
TEST(AudioServices, RefuseWithoutCallingAProvider) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"});
    const auto registry = registry_from_yaml(kSpeechModels, providers);
    const TtsService tts(providers, registry);
    const SttService stt(providers, registry);

    // An empty expected error means that the service supports the model, so the loop below leaves
    // that service out for the row.
    struct Case {
        std::string model;
        std::string tts_error;
        std::string tts_log;
        std::string stt_error;
        std::string stt_log;
    };
    // Capabilities are compared with their letter case: "shouting" lists TTS and STT in capitals
    // and is refused by both services. An id that is not in the registry gets a different event
    // and a different error from a known model without the capability, so callers can tell the two
    // apart.
    const std::vector<Case> cases{
        {"shouting", "Other error: Model shouting does not support TTS",
         "WARN Model shouting is not a TTS model",
         "Other error: Model shouting does not support STT",
         "WARN Model shouting is not an STT model"},
        {"listen", "Other error: Model listen does not support TTS",
         "WARN Model listen is not a TTS model", "", ""},
        {"speech", "", "", "Other error: Model speech does not support STT",
         "WARN Model speech is not an STT model"},
        // Exact ids only: no aliases, no other letter case.
        {"Speech", "Other error: No TTS provider available for model Speech",
         "WARN Model Speech not found in registry, using fallback",
         "Other error: No STT provider available for model Speech",
         "WARN Model Speech not found in registry, using fallback"},
        {"auto", "Other error: No TTS provider available for model auto",
         "WARN Model auto not found in registry, using fallback",
         "Other error: No STT provider available for model auto",
         "WARN Model auto not found in registry, using fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        if (!c.tts_error.empty()) {
            // The capture lives in its own block, so the events of the speech call are gone before
            // the transcription part starts its own capture.
            diag::ScopedCapture capture;
            TtsRequest request{.model = c.model, .input = "x", .voice = "v"};
            EXPECT_EQ(error_text(run(tts.create_speech(request))), c.tts_error);
            EXPECT_THAT(lines(capture, kTtsTarget), ElementsAre(c.tts_log));
        }
        if (!c.stt_error.empty()) {
            diag::ScopedCapture capture;
            SttRequest request{.model = c.model};
            EXPECT_EQ(error_text(run(stt.create_transcription(request))), c.stt_error);
            EXPECT_THAT(lines(capture, kSttTarget), ElementsAre(c.stt_log));
        }
    }
    // One log serves every row, so this single check covers both services and each refused model.
    EXPECT_TRUE(log->targets().empty());
}

// The cost is input plus output. In the first row 0.25 + 0.25 equals 0.5 + 0, so priority 0 on
// groq goes before priority 1 on openai. In the third row openrouter and groq both cost 1 and are
// ordered by priorities 2 and 5, with openai at 3 behind them. In the NaN row neither cost is
// smaller, so priority 0 puts groq first.
TEST(SttService, OrdersCandidatesByCostThenPriority) {
    struct Case {
        std::string backends;  // YAML flow entries for openai, groq, openrouter in this order
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        // Equal costs: the smaller priority first.
        {"{provider: openai, model_id: a, priority: 1, input_cost: 0.25, output_cost: 0.25},"
         "{provider: groq, model_id: b, priority: 0, input_cost: 0.5, output_cost: 0}",
         {"groq:b", "openai:a"}},
        // Different costs: the cheaper first, whatever the priorities.
        {"{provider: openai, model_id: a, priority: 0, input_cost: 1.0, output_cost: 0},"
         "{provider: groq, model_id: b, priority: 9, input_cost: 0.2, output_cost: 0}",
         {"groq:b", "openai:a"}},
        {"{provider: openai, model_id: three, priority: 1, input_cost: 3, output_cost: 0},"
         "{provider: groq, model_id: one-p5, priority: 5, input_cost: 1, output_cost: 0},"
         "{provider: openrouter, model_id: one-p2, priority: 2, input_cost: 0.5, output_cost: 0.5}",
         {"openrouter:one-p2", "groq:one-p5", "openai:three"}},
        // Fully equal backends keep their order.
        {"{provider: openai, model_id: a, priority: 1, input_cost: 1, output_cost: 1},"
         "{provider: groq, model_id: b, priority: 1, input_cost: 1, output_cost: 1}",
         {"openai:a", "groq:b"}},
        // A cost that is not a number is compared by priority alone.
        {"{provider: openai, model_id: a, priority: 1, input_cost: 1, output_cost: 0},"
         "{provider: groq, model_id: nan, priority: 0, input_cost: .nan, output_cost: 0}",
         {"groq:nan", "openai:a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backends);
        auto log = std::make_shared<CallLog>();
        // Every instance fails, which forces the service through its whole candidate list; the log
        // then shows the complete order. A fake that answered would cut the list short.
        const auto providers =
            fake_providers(log, {"groq", "openai", "openrouter"}, {"groq", "openai", "openrouter"});
        const SttService service(
            providers,
            registry_from_yaml("models:\n  m:\n    display_name: M\n    capabilities: [stt]\n"
                               "    backends: [" +
                                   c.backends + "]\n",
                               providers));
        SttRequest request{.model = "m"};
        EXPECT_EQ(error_text(run(service.create_transcription(request))),
                  "Other error: No STT provider available for model m");
        EXPECT_EQ(log->targets(), c.order);
    }
}

// The sums are 3 for openai, 1 for groq and 1 for openrouter, and openrouter wins the tie with
// priority 2 against 5. It fails, groq answers next, and openai, the dearest, is not reached
// although it has priority 1.
TEST(SttService, FailsOverSharingTheAudioBytes) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"}, {"openrouter"});
    const SttService service(providers, registry_from_yaml(kSpeechModels, providers));
    diag::ScopedCapture capture;

    SttRequest request{.file = std::make_shared<const std::string>("RIFF...."),
                       .file_name = "a.wav",
                       .model = "listen",
                       .language = "de",
                       .prompt = "names",
                       .response_format = "json",
                       .temperature = 0.2F};
    const auto transcription = run(service.create_transcription(request));
    ASSERT_TRUE(transcription.has_value()) << transcription.error().to_string();
    EXPECT_EQ(transcription->text, "text from groq");

    EXPECT_EQ(log->targets(),
              (std::vector<std::string>{"openrouter:listen-router", "groq:listen-groq"}));
    for (const auto& sent : log->transcription_requests()) {
        // Compares addresses, not contents: both attempts must point at the caller's buffer. A
        // copy of the audio for each attempt would hold the same bytes but fail here.
        EXPECT_EQ(sent.file.get(), request.file.get());
        EXPECT_EQ(sent.file_name, "a.wav");
        EXPECT_EQ(sent.language, "de");
        EXPECT_EQ(sent.prompt, "names");
        EXPECT_EQ(sent.response_format, "json");
        EXPECT_EQ(sent.temperature, 0.2F);
    }
    EXPECT_THAT(lines(capture, kSttTarget),
                ElementsAre("WARN STT provider failed, trying next provider=openrouter "
                            "error=API error: HTTP 503 Service Unavailable: openrouter down",
                            "INFO STT request succeeded model=listen provider=groq"));
}

// The costs of groq (0.1 + 0) and sambanova (0.05 + 0.05) are equal, and groq is listed first. Its
// priority of 1 is behind sambanova's 0, so choosing groq shows that priority does not break the
// tie.
constexpr const char* kEmbeddingModels = R"(
models:
  embed:
    display_name: Embed
    backends:
      - {provider: groq, model_id: embed-groq, priority: 1, input_cost: 0.1, output_cost: 0}
      - {provider: sambanova, model_id: embed-samba, priority: 0, input_cost: 0.05, output_cost: 0.05}
      - {provider: openrouter, model_id: embed-router, priority: 0, input_cost: 0.5, output_cost: 0}
)";

struct EmbeddingCase {
    std::string name;
    std::vector<std::string> instances;  // in the service's map
    std::vector<std::string> failing;
    std::string model;
    std::vector<std::string> calls;
    std::string outcome;  // "success from {instance}" or the error text
    std::vector<std::string> log;
};

// A known model gets one call to its cheapest backend, and a failure there is final. The fallback
// list, openai and then openrouter, is used when the model is unknown or the chosen instance is
// not in the map, and it sends the client's model id unchanged. In the last row groq is missing:
// the equally cheap sambanova is passed over, openai is absent without an event, and openrouter
// receives "embed", not "embed-router".
TEST(EmbeddingService, UsesTheCheapestBackendOrTheFixedFallbackList) {
    const std::vector<EmbeddingCase> cases{
        {"known model: its cheapest backend, the first of equal ones",
         {"groq", "openai", "openrouter", "sambanova"},
         {},
         "embed",
         {"groq:embed-groq"},
         "success from groq",
         {}},
        {"known model: its failure is returned unchanged, no fallback",
         {"groq", "openai", "openrouter", "sambanova"},
         {"groq"},
         "embed",
         {"groq:embed-groq"},
         "API error: HTTP 503 Service Unavailable: groq down",
         {}},
        {"unknown model: openai with the model as sent",
         {"openai", "openrouter"},
         {},
         "text-embedding-3-small",
         {"openai:text-embedding-3-small"},
         "success from openai",
         {}},
        {"unknown model: openai fails, openrouter answers",
         {"openai", "openrouter"},
         {"openai"},
         "Embed",
         {"openai:Embed", "openrouter:Embed"},
         "success from openrouter",
         {"WARN Embedding provider failed, trying next provider=openai error=API error: HTTP 503 "
          "Service Unavailable: openai down"}},
        {"unknown model: both fail",
         {"openai", "openrouter"},
         {"openai", "openrouter"},
         "x",
         {"openai:x", "openrouter:x"},
         "Other error: No embedding provider available",
         {"WARN Embedding provider failed, trying next provider=openai error=API error: HTTP 503 "
          "Service Unavailable: openai down",
          "WARN Embedding provider failed, trying next provider=openrouter error=API error: HTTP "
          "503 Service Unavailable: openrouter down"}},
        {"numbered instances are not fallback instances",
         {"openai-0", "openai-1", "openrouter-0", "openrouter-1"},
         {},
         "x",
         {},
         "Other error: No embedding provider available",
         {}},
        {"the cheapest backend's instance is missing: fallback, model unchanged",
         {"openrouter", "sambanova"},
         {},
         "embed",
         {"openrouter:embed"},
         "success from openrouter",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<CallLog>();
        // The registry knows every provider; the service's map may hold fewer instances.
        const auto all = fake_providers(log, {"groq", "openai", "openrouter", "sambanova"});
        providers::ProviderMap instances;
        // The names come from a vector, while fake_providers takes a braced list, so the map is
        // put together one instance at a time. Passing the whole failing set is fine, since names
        // other than the one being built have no effect.
        for (const auto& name : c.instances) {
            instances.merge(fake_providers(
                log, {name}, std::set<std::string>(c.failing.begin(), c.failing.end())));
        }
        const EmbeddingService service(registry_from_yaml(kEmbeddingModels, all), instances);
        diag::ScopedCapture capture;

        EmbeddingRequest request{
            .model = c.model, .input = providers::EmbeddingInput{"hi"}, .dimensions = 8};
        const auto result = run(service.create_embeddings(request));
        // The fake embedding answer carries the instance's name in its model field, which is how
        // the row can tell who answered.
        EXPECT_EQ(result ? "success from " + result->model : result.error().to_string(), c.outcome);
        EXPECT_EQ(log->targets(), c.calls);
        // After a failed first attempt the second instance must still get the full input and
        // dimensions, so each recorded request is checked.
        for (const auto& sent : log->embedding_requests()) {
            EXPECT_EQ(sent.input, request.input);
            EXPECT_EQ(sent.dimensions, 8u);
        }
        // Unlike the two audio services, this one is expected to log nothing on success; a row
        // with an empty list fails on any event of this target.
        EXPECT_EQ(lines(capture, kEmbeddingTarget), c.log);
    }
}

}  // namespace
}  // namespace trevalo::service

/*
 * Checks how a chat request finds its backend and how it is then sent. The routing tests resolve a
 * registry from YAML text against a map of fake provider instances, build a ChatService from both,
 * and compare the chosen instance and model id, or the error text, with a table of cases. The
 * later tests run chat and chat_stream and read the shared call log to see which instance was
 * reached. A registry is resolved before its service exists, so a service can be given a different
 * map from the one its models were resolved against.
 */
#include "service/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "unit/service/fixture.hpp"

namespace trevalo::service {
namespace {

using config::RoutingStrategy;
using providers::ChatRequest;
using providers::ProviderError;
using testing::CallLog;
using testing::fake_providers;
using testing::registry_from_yaml;
using testing::run;

// alpha: the cheapest model; beta: the cheapest premium one; offline: no connected provider.
constexpr const char* kModels = R"(
models:
  alpha:
    display_name: Alpha
    backends:
      - {provider: openai, model_id: alpha-openai, priority: 1, input_cost: 1, output_cost: 1}
      - {provider: groq, model_id: alpha-groq, priority: 2, input_cost: 0.1, output_cost: 0.1}
  beta:
    display_name: Beta
    tier: premium
    backends:
      - {provider: openai, model_id: beta-openai, priority: 3, input_cost: 2, output_cost: 3}
      - {provider: openrouter, model_id: beta-router, priority: 1, input_cost: 4, output_cost: 4}
  gamma:
    display_name: Gamma
    tier: premium
    backends:
      - {provider: openai, model_id: gamma-openai, priority: 0, input_cost: 10, output_cost: 10}
  offline:
    display_name: Offline
    backends:
      - {provider: sambanova, model_id: s1, priority: 1, input_cost: 1, output_cost: 1}
      - {provider: Groq, model_id: s2, priority: 1, input_cost: 1, output_cost: 1}
      - {provider: sambanova, model_id: s3, priority: 1, input_cost: 1, output_cost: 1}
)";

// Text expected for an id the registry does not hold. A configured model without a connected
// provider gets another message, so the tables tell the two refusals apart. The id is quoted as
// the client wrote it, spaces and letter case included.
std::string not_configured(const std::string& model) {
    return "Model not found: Model '" + model +
           "' is not configured. Check the Models tab for available models.";
}

struct RouteCase {
    std::string model;
    RoutingStrategy strategy;
    std::string expected;  // "instance/model_id", or the error's display text
};

// Reads the model from the forwarded request, not from the backend entry, so a route that chose
// the right backend but left the client's id in place would not match.
std::string outcome(const std::expected<RouteResult, ProviderError>& routed) {
    if (!routed) return routed.error().to_string();
    return routed->backend.provider + "/" + routed->request.model;
}

// EXPECT_EQ lets the remaining rows run after a mismatch. The trace names id and strategy, since
// one id can appear under both strategies.
void expect_routes(const ChatService& service, const std::vector<RouteCase>& cases) {
    for (const auto& [model, strategy, expected] : cases) {
        SCOPED_TRACE(model + (strategy == RoutingStrategy::Best ? " (best)" : " (cheapest)"));
        EXPECT_EQ(outcome(service.route(ChatRequest{.model = model}, strategy)), expected);
    }
}

// The cost compared is input plus output: alpha has 2 on openai and 0.2 on groq, beta has 5 on
// openai and 8 on openrouter, gamma has 20. Cheapest takes the smallest sum, Best the smallest
// priority number. For alpha and beta the two strategies disagree; keep that when changing the
// numbers, or a row could pass with the wrong strategy.
TEST(ChatRouting, ResolvesNamesAndAliasesByStrategy) {
    auto log = std::make_shared<CallLog>();
    // The offline model names sambanova and Groq. Neither matches a key here, since instance names
    // are compared with their letter case, so that model has no usable backend even though groq is
    // connected.
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"});
    const ChatService service(registry_from_yaml(kModels, providers), providers);
    // An alias picks a model first and a backend second. AUTO under Best takes beta among the
    // premium models (5 against 20 for gamma), then beta's priority 1 backend, although gamma has
    // a backend of priority 0. The text for offline lists providers in backend order and keeps the
    // repeated one.
    expect_routes(
        service,
        {
            {"alpha", RoutingStrategy::Cheapest, "groq/alpha-groq"},
            {"alpha", RoutingStrategy::Best, "openai/alpha-openai"},
            {"beta", RoutingStrategy::Cheapest, "openai/beta-openai"},
            {"beta", RoutingStrategy::Best, "openrouter/beta-router"},
            // "auto": the cheapest model (Cheapest) or the cheapest premium one (Best), its
            // backend picked by the strategy.
            {"auto", RoutingStrategy::Cheapest, "groq/alpha-groq"},
            {"AUTO", RoutingStrategy::Best, "openrouter/beta-router"},
            // "autocheapest" always picks by cost, "autobest" always by priority.
            {"autocheapest", RoutingStrategy::Best, "groq/alpha-groq"},
            {"AutoCheapest", RoutingStrategy::Cheapest, "groq/alpha-groq"},
            {"autoBest", RoutingStrategy::Cheapest, "openrouter/beta-router"},
            {"autobest", RoutingStrategy::Best, "openrouter/beta-router"},
            // Not aliases, and model ids keep their letter case.
            {"auto ", RoutingStrategy::Cheapest, not_configured("auto ")},
            {"auto-cheapest", RoutingStrategy::Best, not_configured("auto-cheapest")},
            {"Alpha", RoutingStrategy::Cheapest, not_configured("Alpha")},
            {"", RoutingStrategy::Cheapest, not_configured("")},
            {"offline", RoutingStrategy::Best,
             "Model not found: Model 'offline' requires a connected provider (sambanova, Groq, "
             "sambanova). Add your API key in the Providers tab to use this model."},
        });
}

TEST(ChatRouting, AliasFallbacksWithoutPremiumOrActiveModels) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai"});
    // No premium model: "auto" under Best takes the first model in id order, not the cheapest;
    // "autobest" takes the cheapest of any tier.
    const ChatService regular(registry_from_yaml(R"(
models:
  a-first:
    display_name: First
    backends:
      - {provider: openai, model_id: first-expensive, priority: 3, input_cost: 1, output_cost: 1}
      - {provider: groq, model_id: first-preferred, priority: 1, input_cost: 5, output_cost: 5}
  b-cheap:
    display_name: Cheap
    backends:
      - {provider: groq, model_id: cheap-cheap, priority: 9, input_cost: 0, output_cost: 0}
      - {provider: openai, model_id: cheap-preferred, priority: 0, input_cost: 1, output_cost: 0}
)",
                                                 providers),
                              providers);
    // The cost sums are 2 and 10 for a-first, 0 and 1 for b-cheap. "auto" under Best settles on
    // a-first by id, then takes priority 1 on groq, the dearest backend of the four. "autobest"
    // settles on b-cheap by cost, then takes priority 0 on openai instead of the free backend on
    // groq.
    expect_routes(regular, {
                               {"auto", RoutingStrategy::Best, "groq/first-preferred"},
                               {"auto", RoutingStrategy::Cheapest, "groq/cheap-cheap"},
                               {"autobest", RoutingStrategy::Cheapest, "openai/cheap-preferred"},
                               {"autobest", RoutingStrategy::Best, "openai/cheap-preferred"},
                           });

    // Nothing active: the alias itself is looked up, as the client wrote it.
    const ChatService inactive(registry_from_yaml(R"(
models:
  auto:
    display_name: Named auto
    backends:
      - {provider: sambanova, model_id: x, priority: 1, input_cost: 1, output_cost: 1}
)",
                                                  providers),
                               providers);
    // The registry does hold a model with the id "auto", which separates the two messages: "Auto"
    // is looked up letter for letter and is not configured, while "auto" finds the entry and is
    // refused for want of sambanova. Looking up a lower-cased id would give both rows the second
    // message.
    expect_routes(inactive,
                  {
                      {"Auto", RoutingStrategy::Best, not_configured("Auto")},
                      {"autobest", RoutingStrategy::Cheapest, not_configured("autobest")},
                      {"AUTOCHEAPEST", RoutingStrategy::Best, not_configured("AUTOCHEAPEST")},
                      {"auto", RoutingStrategy::Cheapest,
                       "Model not found: Model 'auto' requires a connected provider (sambanova). "
                       "Add your API key in the Providers tab to use this model."},
                  });
}

// The expected results follow from one rule: a later backend replaces the current pick if it is
// strictly smaller. Equal values therefore change nothing, and neither does NaN, because a
// less-than comparison with NaN is false on either side.
TEST(ChatRouting, TiesKeepTheBackendListedFirst) {
    auto log = std::make_shared<CallLog>();
    const auto providers =
        fake_providers(log, {"groq", "openai", "openrouter-0", "openrouter-1", "sambanova"});
    const ChatService service(registry_from_yaml(R"(
models:
  equal:
    display_name: Equal cost and priority
    backends:
      - {provider: groq, model_id: first, priority: 1, input_cost: 1, output_cost: 1}
      - {provider: openai, model_id: second, priority: 1, input_cost: 0.5, output_cost: 1.5}
  shared:
    display_name: Two instances of one provider
    backends:
      - {provider: openrouter, model_id: routed, priority: 1, input_cost: 1, output_cost: 1}
  nan-first:
    display_name: An incomparable first cost stays the pick
    backends:
      - {provider: sambanova, model_id: nan, priority: 1, input_cost: .nan, output_cost: 1}
      - {provider: groq, model_id: cheap, priority: 1, input_cost: 0, output_cost: 0}
  nan-later:
    display_name: An incomparable later cost never wins
    backends:
      - {provider: groq, model_id: finite, priority: 1, input_cost: 5, output_cost: 5}
      - {provider: sambanova, model_id: nan, priority: 1, input_cost: .nan, output_cost: 0}
)",
                                                 providers),
                              providers);
    // If .nan came through as an ordinary number, the nan rows below would no longer test
    // incomparable costs, so the test stops here.
    ASSERT_TRUE(std::isnan(service.registry()->get_model("nan-first")->backends[0].input_cost));
    // The sums of "equal" are 1 + 1 and 0.5 + 1.5, both exactly 2. In nan-first the later 0 is not
    // less than NaN; in nan-later NaN is not less than 10. The openrouter backend resolves to both
    // numbered instances, with openrouter-0 ahead.
    expect_routes(service, {
                               {"equal", RoutingStrategy::Cheapest, "groq/first"},
                               {"equal", RoutingStrategy::Best, "groq/first"},
                               {"shared", RoutingStrategy::Cheapest, "openrouter-0/routed"},
                               {"shared", RoutingStrategy::Best, "openrouter-0/routed"},
                               {"nan-first", RoutingStrategy::Cheapest, "sambanova/nan"},
                               {"nan-later", RoutingStrategy::Cheapest, "groq/finite"},
                           });
}

TEST(ChatRouting, CopiesTheRequestAndReplacesOnlyTheModel) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"});
    const ChatService service(registry_from_yaml(kModels, providers), providers);

    // Many fields are set so that one lost on the way to the routed request shows up in the
    // comparison. AutoBest is sent under Cheapest, so the alias's choice by priority has to win
    // over the argument.
    ChatRequest request{
        .model = "AutoBest",
        .messages = {providers::Message{.role = providers::Role::System,
                                        .content = providers::MessageContent{"be brief"}},
                     providers::Message{.role = providers::Role::User,
                                        .content = providers::MessageContent{"hi"},
                                        .name = "ann"}},
        .temperature = 0.5F,
        .top_p = 0.9F,
        .max_tokens = 64,
        .stream = true,
        .tool_choice = nlohmann::json{{"type", "auto"}},
        .stop = std::vector<std::string>{"\n"},
        .presence_penalty = 0.1F,
        .frequency_penalty = 0.2F,
        .user = "u-1",
    };
    // Copied before the call; it is the only record of what the request held if route were to
    // alter it.
    const ChatRequest original = request;
    const auto routed = service.route(request, RoutingStrategy::Cheapest);
    ASSERT_TRUE(routed.has_value()) << routed.error().to_string();

    ChatRequest expected = original;
    expected.model = "beta-router";
    EXPECT_EQ(routed->request, expected);
    EXPECT_EQ(request, original);
    EXPECT_EQ(routed->original_model, "AutoBest");
    EXPECT_EQ(routed->backend, (registry::Backend{"openrouter", "beta-router", 1, 4.0, 4.0}));
    EXPECT_EQ(routed->provider, providers.at("openrouter"));
    EXPECT_TRUE(log->targets().empty());
}

TEST(ChatRouting, GuardsAgainstAMapThatDoesNotMatchTheRegistry) {
    auto log = std::make_shared<CallLog>();
    const auto resolved_against = fake_providers(log, {"groq", "openai", "openrouter"});
    const ChatService service(registry_from_yaml(kModels, resolved_against),
                              fake_providers(log, {"openai"}));
    // Cheapest picks groq (0.2 against 2), which the service's map lacks. The result is an error
    // value, not a switch to openai, although openai serves alpha too and is in the map.
    expect_routes(service,
                  {
                      {"alpha", RoutingStrategy::Cheapest, "Other error: Provider not found: groq"},
                      {"alpha", RoutingStrategy::Best, "openai/alpha-openai"},
                  });
}

TEST(ChatService, ChatCallsTheRoutedInstanceOnceAndReturnsTheRoute) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"}, {"groq"});
    const ChatService service(registry_from_yaml(kModels, providers), providers);

    ChatRequest beta{.model = "beta", .user = "u"};
    const auto answer = run(service.chat(std::move(beta), RoutingStrategy::Best));
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->response.id, "openrouter");
    EXPECT_EQ(answer->response.model, "beta-router");
    EXPECT_EQ(answer->route.original_model, "beta");
    EXPECT_EQ(answer->route.backend.provider, "openrouter");
    EXPECT_EQ(answer->route.backend.model_id, "beta-router");
    // The request itself went on to the instance, with the backend's model id.
    ASSERT_EQ(log->chat_requests().size(), 1u);
    EXPECT_EQ(log->chat_requests()[0].model, "beta-router");
    EXPECT_EQ(log->chat_requests()[0].user, "u");

    // The routed instance fails: its error comes back unchanged and no other backend of the
    // model is tried, although "openai" could have answered.
    log->clear();
    ChatRequest alpha{.model = "alpha"};
    const auto failed = run(service.chat(std::move(alpha), RoutingStrategy::Cheapest));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "API error: HTTP 503 Service Unavailable: groq down");
    EXPECT_EQ(log->targets(), std::vector<std::string>{"groq:alpha-groq"});

    // A routing failure calls nothing.
    log->clear();
    ChatRequest unknown{.model = "nope"};
    const auto unrouted = run(service.chat(std::move(unknown), RoutingStrategy::Cheapest));
    ASSERT_FALSE(unrouted.has_value());
    EXPECT_EQ(unrouted.error().kind(), ProviderError::Kind::ModelNotFound);
    EXPECT_TRUE(log->targets().empty());
}

TEST(ChatService, ChatStreamHandsBackTheInstancesReceiver) {
    auto log = std::make_shared<CallLog>();
    const auto providers = fake_providers(log, {"groq", "openai", "openrouter"}, {"openrouter"});
    const ChatService service(registry_from_yaml(kModels, providers), providers);

    // The captures live in the lambda object, not in the coroutine frame. Calling the lambda
    // inside the argument of run keeps that object alive until run has returned the result;
    // storing the awaitable and running it later would leave the references dangling.
    const auto contents = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        ChatRequest request{.model = "auto", .stream = true};
        auto stream = co_await service.chat_stream(std::move(request), RoutingStrategy::Cheapest);
        std::vector<std::string> out;
        if (!stream) co_return out;
        out.push_back(stream->route.original_model + " via " + stream->route.backend.provider);
        // Reads on until the receiver itself reports the end, not just to the done chunk, so a
        // chunk sent after done would also appear in the list.
        while (auto chunk = co_await stream->receiver.receive()) {
            out.push_back(chunk->done ? "done" : chunk->content.value_or(""));
        }
        co_return out;
    }());
    // The leading :: is needed: inside trevalo::service the bare name testing finds the project's
    // own test namespace, not GoogleTest's.
    EXPECT_THAT(contents, ::testing::ElementsAre("auto via groq", "alpha-groq", "done"));
    EXPECT_EQ(log->targets(), std::vector<std::string>{"groq:alpha-groq"});

    const auto refused = run([&]() -> boost::asio::awaitable<std::string> {
        ChatRequest request{.model = "beta"};
        auto stream = co_await service.chat_stream(std::move(request), RoutingStrategy::Best);
        co_return stream ? "started" : stream.error().to_string();
    }());
    EXPECT_EQ(refused, "API error: HTTP 503 Service Unavailable: openrouter down");
}

}  // namespace
}  // namespace trevalo::service

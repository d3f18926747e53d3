/*
 * Checks the chat completions endpoint from the client's side: the JSON reply, the routing and
 * pricing details added to it, and what happens when no answer can be given. Both backends are
 * scripted with the same answer in the success table, so the serving one is recognised by its
 * recorded call and by the extension. The scripted answer and the expected choices text describe
 * the same data and have to change together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "integration/rest/rest_fixture.hpp"

namespace trevalo::api::testing {
namespace {

using ::testing::ElementsAre;

// Builds an answer with one full choice and one nearly empty one. The name and tool_call_id of the
// first are set on purpose, to show that they do not reach the client.
providers::ChatResponse upstream_answer(bool with_usage) {
    providers::ChatResponse answer{
        .id = "chatcmpl-1",
        .object = "chat.completion",
        .created = 1700000000,
        .model = "upstream-name",
        .choices = {},
        .usage = std::nullopt,
    };
    answer.choices.push_back(providers::ChatChoice{
        .index = 0,
        .message =
            providers::Message{
                .role = providers::Role::Assistant,
                .content = providers::MessageContent{"Hi"},
                .name = "dropped",
                .tool_calls =
                    std::vector<providers::ToolCall>{
                        {.id = "call_1",
                         .type = "function",
                         .function = {.name = "f", .arguments = R"({"a":1})"}}},
                .tool_call_id = "dropped too",
            },
        .finish_reason = "stop",
    });
    // No content, no tool calls, no finish reason.
    answer.choices.push_back(providers::ChatChoice{
        .index = 1, .message = {.role = providers::Role::Assistant}, .finish_reason = {}});
    // At groq these counts cost 0.001 for the 1000 prompt tokens and 0.001 for the 500 completion
    // tokens, 0.002 together; at openai they cost 0.0025 and 0.005, which makes 0.0075.
    if (with_usage) answer.usage = providers::Usage{1000, 500, 1500};
    return answer;
}

// Missing content and tool calls are left out of a message, but a missing finish_reason is written
// as null. The tool arguments stay a string with escaped quotes and are not unpacked into an
// object.
constexpr const char* kChoices =
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi","tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"stop"},)"
    R"({"index":1,"message":{"role":"assistant"},"finish_reason":null}])";

struct AnswerCase {
    std::string name;
    std::string body;
    config::RoutingStrategy strategy;
    bool with_usage;
    std::string serving;  // the instance that must be called, with the upstream model
    // Everything after the choices, up to the final brace. It starts at usage, or at the extension
    // when the backend reported no usage.
    std::string reply_tail;
    std::vector<std::string> log;
};

TEST(ChatCompletions, AnswersWithTheExtensionPricedFromTheServingBackend) {
    // Without usage the costs are still written, as 0.0, while the usage object is absent and the
    // log line drops its in and out counts. The log also names the model the client asked for, so
    // "auto" stays "auto".
    const std::vector<AnswerCase> cases = {
        {"alias, stream false",
         R"({"model":"auto","messages":[{"role":"user","content":"hello"}],"stream":false})",
         config::RoutingStrategy::Cheapest,
         true,
         "groq:llama-up",
         R"("usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500},)"
         R"("x_trevalo":{"provider":"groq","original_model":"auto","provider_model":"llama-up",)"
         R"("cost":{"input_cost":0.001,"output_cost":0.001,"total_cost":0.002}}})",
         {"chat started auto 'Chat request for auto'",
          "chat completed auto 'Completed' in=1000 out=500 cost=0.002 provider=groq"}},
        {"best strategy, stream null",
         R"({"model":"chat-m","messages":[],"stream":null})",
         config::RoutingStrategy::Best,
         true,
         "openai:gpt-up",
         R"("usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500},)"
         R"("x_trevalo":{"provider":"openai","original_model":"chat-m","provider_model":"gpt-up",)"
         R"("cost":{"input_cost":0.0025,"output_cost":0.005,"total_cost":0.0075}}})",
         {"chat started chat-m 'Chat request for chat-m'",
          "chat completed chat-m 'Completed' in=1000 out=500 cost=0.0075 provider=openai"}},
        {"no usage, no stream key",
         R"({"model":"chat-m","messages":[]})",
         config::RoutingStrategy::Cheapest,
         false,
         "groq:llama-up",
         R"("x_trevalo":{"provider":"groq","original_model":"chat-m","provider_model":"llama-up",)"
         R"("cost":{"input_cost":0.0,"output_cost":0.0,"total_cost":0.0}}})",
         {"chat started chat-m 'Chat request for chat-m'",
          "chat completed chat-m 'Completed' cost=0 provider=groq"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rest rest(scripted({{"openai", {.chat = upstream_answer(c.with_usage)}},
                            {"groq", {.chat = upstream_answer(c.with_usage)}}}));
        // The strategy is set in the running state before the request goes out, so the choice of
        // backend follows the row.
        rest.state().config->write(
            [&](config::Config& config) { config.routing_strategy = c.strategy; });
        const auto reply = rest.post_json("/v1/chat/completions", c.body);

        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.get("content-type"), "application/json");
        // Cuts the client's model out of the body. The text before it, from the opening brace to
        // the quote that opens the value, is 10 characters long; for "auto" the closing quote is
        // at 14, which leaves 4 characters. Bodies must therefore start with the model key and
        // contain no spaces before its value. The reply has to show this name, not
        // "upstream-name".
        const std::string model = c.body.substr(10, c.body.find('"', 10) - 10);
        EXPECT_EQ(
            reply.body,
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":")" +
                model + "\"," + kChoices + "," + c.reply_tail);
        // Takes the part before the colon, so "groq:llama-up" gives "groq".
        const std::string instance = c.serving.substr(0, c.serving.find(':'));
        const auto requests = rest.provider(instance).calls().chat_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(instance + ":" + requests[0].model, c.serving);
        EXPECT_EQ(rest.log(), c.log);
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    }
}

struct FailureCase {
    std::string name;
    std::string body;
    std::string message;
    // The diagnostic message without its target, which is added in the comparison. Its prefix is
    // the one thing that differs between a plain and a streamed request for an unknown model.
    std::string log_line;
};

TEST(ChatCompletions, FailuresBeforeAnyAnswerAre500WithTheErrorText) {
    const std::string not_configured =
        "Model not found: Model 'nope' is not configured. Check the Models tab for available "
        "models.";
    const std::string upstream = "API error: HTTP 503 Service Unavailable: groq down";
    // A streamed request that fails before its first chunk still gets status 500 and a JSON body,
    // as no stream has begun. The 503 from groq also becomes a 500, with the upstream status kept
    // in the text.
    const std::vector<FailureCase> cases = {
        {"unknown model", R"({"model":"nope","messages":[]})", not_configured,
         "Chat error: " + not_configured},
        {"unknown model, streamed", R"({"model":"nope","messages":[],"stream":true})",
         not_configured, "Chat stream error: " + not_configured},
        {"upstream refusal", R"({"model":"chat-m","messages":[]})", upstream,
         "Chat error: " + upstream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server, so it is already collecting when the request is handled and
        // is destroyed after it.
        diag::ScopedCapture capture;
        Rest rest(
            scripted({{"openai", {}}, {"groq", {.chat = std::unexpected(upstream_down("groq"))}}}));
        const auto reply = rest.post_json("/v1/chat/completions", c.body);

        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body,
                  R"({"error":{"message":")" + c.message + R"(","type":"server_error"}})");
        const std::string model = c.body.substr(10, c.body.find('"', 10) - 10);
        EXPECT_THAT(rest.log(),
                    ElementsAre("chat started " + model + " 'Chat request for " + model + "'",
                                "chat failed " + model + " '" + c.message + "'"));
        // Unlike a transfer that breaks midway, a request that fails before any answer raises both
        // counters.
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
        std::vector<std::string> errors;
        // Events of other levels are skipped, so the check is that the failure is reported as an
        // error exactly once.
        for (const auto& event : capture.events()) {
            if (event.level == diag::Level::Error) {
                errors.push_back(event.target + " " + event.message);
            }
        }
        EXPECT_THAT(errors, ElementsAre("nimbra_trevalo_server::api::chat " + c.log_line));
    }
}

}  // namespace
}  // namespace trevalo::api::testing

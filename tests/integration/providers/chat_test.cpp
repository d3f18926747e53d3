/*
 * Checks the non-streaming chat call: one POST goes out, and either a complete ChatResponse or a
 * ProviderError comes back. The model string tells the fake upstream how to answer, and the tests
 * compare the logged request and the result with fixed values. Failures are driven by the table in
 * chat_failures(), whose longer texts are built by fake_error_body().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace trevalo::providers::testing {
namespace {

TEST(OpenAIChat, PostsTheRequestWithStreamFalseAndMapsTheAnswer) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    ChatRequest request = chat_request("gpt-x");
    request.stream = true;  // the provider decides

    auto response = run(io, provider->chat(std::move(request)));
    ASSERT_TRUE(response) << response.error().to_string();

    const auto requests = fake->log().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Counted because the exact value alone would not reveal a second Content-Type header.
    EXPECT_EQ(header_count(sent, "Content-Type"), 1u);
    EXPECT_EQ(sent.header("Accept"), "*/*");
    // The body must say false although the caller asked for true.
    EXPECT_EQ(sent.body,
              R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"stream":false})");

    Message message;
    message.role = Role::Assistant;
    // The same three texts that the streaming call delivers one by one arrive here joined in a
    // single message.
    message.content = MessageContent{"chunk1 chunk2 chunk3 "};
    const ChatResponse expected{"chatcmpl-fake-1",
                                "chat.completion",
                                1'700'000'000,
                                "gpt-x",
                                {ChatChoice{0, message, "stop"}},
                                Usage{10, 3, 13}};
    EXPECT_EQ(*response, expected);
}

TEST(OpenAIChat, ToolCallsAndAMissingUsageAreTakenOver) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    auto response = run(io, provider->chat(chat_request("m+tools+no-usage")));
    ASSERT_TRUE(response) << response.error().to_string();
    ASSERT_EQ(response->choices.size(), 1u);
    const Message& message = response->choices[0].message;
    // A tool call answer has no content at all, which is kept apart from an empty string.
    EXPECT_FALSE(message.content.has_value());
    EXPECT_EQ(message.tool_calls,
              (std::vector<ToolCall>{
                  {"call_fake_1", "function", {"get_weather", R"({"city":"Paris"})"}}}));
    EXPECT_EQ(response->choices[0].finish_reason, "tool_calls");
    // A missing usage is accepted and stays unset; it is not filled with zeros.
    EXPECT_FALSE(response->usage.has_value());
}

struct Failure {
    std::string model;
    ProviderError::Kind kind;
    std::string text;  // the whole display text, or its start when `prefix`
    bool prefix = false;
};

// Rebuilds the JSON body the fake sends with an error status, so whole texts can be compared. For
// 401 and "authentication_error" it gives {"error":{"message":"fake upstream answered
// 401","type":"authentication_error","param":null,"code":401}}.
std::string fake_error_body(int status, std::string_view type) {
    return R"({"error":{"message":"fake upstream answered )" + std::to_string(status) +
           R"(","type":")" + std::string(type) + R"(","param":null,"code":)" +
           std::to_string(status) + "}}";
}

// The kind depends on how far the exchange got. An answer with an error status is Api, and its
// text shows the status and the body; a broken connection, a body that cannot be read or one that
// cannot be decoded is Request. With "m+fail-500+cut-after-3" the status wins over the broken
// body.
const std::vector<Failure>& chat_failures() {
    using Kind = ProviderError::Kind;
    // Static, so the returned reference stays valid and the caller can loop over the table and
    // later ask for its size.
    static const std::vector<Failure> kFailures = {
        {"m+fail-401", Kind::Api,
         "API error: HTTP 401 Unauthorized: " + fake_error_body(401, "authentication_error")},
        {"m+fail-429", Kind::Api,
         "API error: HTTP 429 Too Many Requests: " + fake_error_body(429, "rate_limit_error")},
        {"m+fail-404", Kind::Api,
         "API error: HTTP 404 Not Found: " + fake_error_body(404, "invalid_request_error")},
        // The body breaks off: it counts as empty, the status still shows.
        {"m+fail-500+cut-after-3", Kind::Api, "API error: HTTP 500 Internal Server Error: "},
        {"m+status-599", Kind::Api, "API error: HTTP 599 <unknown status code>: ", true},
        {"m+bad-json", Kind::Request,
         "Request error: error decoding response body: expected ident at line 1 column 2"},
        {"m+wrong-shape", Kind::Request,
         "Request error: error decoding response body: missing field `id`", true},
        {"m+cut-after-20", Kind::Request, "Request error: error reading response body from http://",
         true},
        {"m+reset", Kind::Request, "Request error: error sending request to http://", true},
    };
    return kFailures;
}

TEST(OpenAIChat, RefusalsAndUnreadableAnswersMapToApiAndRequestErrors) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    for (const auto& c : chat_failures()) {
        SCOPED_TRACE(c.model);
        auto response = run(io, provider->chat(chat_request(c.model)));
        // Fatal, because error() may only be called on a result that holds no value.
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), c.kind);
        const std::string text = response.error().to_string();
        if (c.prefix) {
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        // The upstream's body is copied into the text, but the API key must never show up there.
        EXPECT_EQ(text.find(kTestKey), std::string::npos);
    }
    // Nothing is retried.
    EXPECT_EQ(fake->log().size(), chat_failures().size());
}

// The limit covers the whole exchange, so it strikes both before an answer has begun and while its
// body is outstanding. In each case the result is a Request error, never a partial answer.
TEST(OpenAIChat, TheTotalTimeLimitEndsAWaitForTheAnswerOrItsBody) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake), short_limit());
    asio::io_context io;
    for (const std::string model : {"m+hang", "m+stall", "m+slow-first-byte-5000"}) {
        SCOPED_TRACE(model);
        auto response = run(io, provider->chat(chat_request(model)));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), ProviderError::Kind::Request);
        EXPECT_NE(response.error().to_string().find("timed out"), std::string::npos)
            << response.error().to_string();
    }
}

}  // namespace
}  // namespace trevalo::providers::testing

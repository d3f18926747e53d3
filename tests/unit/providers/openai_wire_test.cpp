/*
 * Checks how upstream answer bodies become provider types or errors. decode_answer reads a body
 * into a wire type such as ApiChatResponse, and into_response converts that to the type the rest
 * of the program uses; a body that cannot be read becomes a ProviderError of kind Request. Answers
 * with an error status take another path, through api_error, and get kind Api. The texts are
 * compared in full, including the column where reading stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openai/answer.hpp"
#include "openai/wire.hpp"

namespace trevalo::openai {
namespace {

using providers::ChatChoice;
using providers::ChatResponse;
using providers::Message;
using providers::MessageContent;
using providers::ProviderError;
using providers::Role;
using providers::SttResponse;
using providers::ToolCall;
using providers::Usage;

// Stands before the reader's own text in each decode failure, so the cases below list just the
// part that differs.
constexpr std::string_view kDecodePrefix = "Request error: error decoding response body: ";

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. After
// a failure it returns an empty response, and the calling test goes on with that instead of
// reading a missing value.
ChatResponse decoded_chat(std::string_view body) {
    auto answer = decode_answer<ApiChatResponse>(body);
    EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
    return answer ? std::move(*answer).into_response() : ChatResponse{};
}

TEST(ApiChatResponse, MapsTheAnswerAndIgnoresUnknownKeysAtEveryLevel) {
    const auto response = decoded_chat(R"({
        "id": "chatcmpl-1", "object": "chat.completion", "created": -5, "model": "gpt-x",
        "system_fingerprint": "fp", "extra": {"deep": [1, 2]},
        "choices": [
            {"index": 0, "logprobs": null, "finish_reason": "stop",
             "message": {"role": "assistant", "content": "hi", "name": "n",
                         "tool_call_id": "t", "refusal": null}},
            {"index": 1, "finish_reason": null,
             "message": {"role": "assistant", "content": null,
                         "tool_calls": [{"id": "c1", "type": "function",
                                         "function": {"name": "f", "arguments": "{}"}}]}}
        ],
        "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 4,
                  "prompt_tokens_details": {}}
    })");
    EXPECT_EQ(response.id, "chatcmpl-1");
    EXPECT_EQ(response.object, "chat.completion");
    // The negative number shows that `created` is read as a signed integer and not checked for
    // being a plausible time.
    EXPECT_EQ(response.created, -5);
    EXPECT_EQ(response.model, "gpt-x");
    ASSERT_EQ(response.choices.size(), 2u);

    Message first;
    first.role = Role::Assistant;
    first.content = MessageContent{"hi"};  // name and tool_call_id are never taken over
    EXPECT_EQ(response.choices[0], (ChatChoice{0, first, "stop"}));

    // `content` stays unset because null reads as absent, and the tool call's arguments remain the
    // text `{}` instead of becoming an object.
    Message second;
    second.role = Role::Assistant;
    second.tool_calls = std::vector<ToolCall>{{"c1", "function", {"f", "{}"}}};
    EXPECT_EQ(response.choices[1], (ChatChoice{1, second, std::nullopt}));
    EXPECT_EQ(response.usage, (Usage{1, 2, 4}));  // total copied, not computed
}

// No choices and a null usage are left for the caller to judge; the reader reports neither as an
// error.
TEST(ApiChatResponse, EmptyChoicesAndNoUsageAreAnAnswer) {
    const auto response = decoded_chat(
        R"({"id":"a","object":"o","created":1,"model":"m","choices":[],"usage":null})");
    EXPECT_TRUE(response.choices.empty());
    EXPECT_FALSE(response.usage.has_value());
}

TEST(ApiChatResponse, RefusalsAreRequestErrorsWithTheReadersText) {
    // These 47 characters come before the varying part, so that part begins in column 48. In the
    // duplicate case `"choices":[]` ends in column 59 and the second `"id"` fills columns 61 to
    // 64, which gives column 64.
    const std::string head = R"({"id":"a","object":"o","created":1,"model":"m",)";
    struct Case {
        std::string body;
        std::string text;  // after the decode prefix
    };
    // The cases mix wrong shapes with broken JSON on purpose: both end as the same kind of error
    // here, unlike in the request reader, where the two are told apart.
    const std::vector<Case> cases = {
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         "missing field `total_tokens` at line 1 column 109"},
        {R"({"id":"a","object":"o","created":1.5,"model":"m","choices":[]})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 36"},
        {head + R"("choices":[{"index":-1,"message":{"role":"assistant"}}]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 69"},
        {head + R"("choices":[{"index":0,"message":{"role":"robot"}}]})",
         "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool` at line "
         "1 column 94"},
        {head + R"("choices":[],"id":"b"})", "duplicate field `id` at line 1 column 64"},
        {head + R"("choices":[]} x)", "trailing characters at line 1 column 62"},
        {"this is not json", "expected ident at line 1 column 2"},
        {R"({"unexpected":true})", "missing field `id` at line 1 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = decode_answer<ApiChatResponse>(c.body);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind(), ProviderError::Kind::Request);
        EXPECT_EQ(answer.error().to_string(), std::string(kDecodePrefix) + c.text);
    }
}

TEST(SttApiResponse, ReadsTextWithOptionalLanguageAndDuration) {
    struct Case {
        std::string body;
        SttResponse expected;
    };
    // An integer duration is accepted and widened to 12.0f, null is the same as a missing key, and
    // the unknown `task` is ignored. 1.25 has an exact float value, so comparing with == holds.
    const std::vector<Case> cases = {
        {R"({"text":"hello","task":"transcribe"})", {"hello", std::nullopt, std::nullopt}},
        {R"({"text":"hi","language":"en","duration":12})", {"hi", "en", 12.0f}},
        {R"({"text":"hi","language":null,"duration":1.25})", {"hi", std::nullopt, 1.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = decode_answer<SttApiResponse>(c.body);
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(std::move(*answer).into_response(), c.expected);
    }
    for (const std::string body : {R"({"language":"en"})", "[]", R"({"text":5})"}) {
        SCOPED_TRACE(body);
        auto answer = decode_answer<SttApiResponse>(body);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind(), ProviderError::Kind::Request);
    }
    // The array form of the struct is understood, so `[]` is refused for its length and not for
    // its type. Column 2 is the closing bracket.
    EXPECT_EQ(decode_answer<SttApiResponse>("[]").error().to_string(),
              std::string(kDecodePrefix) +
                  "invalid length 0, expected struct SttApiResponse with 3 elements at line 1 "
                  "column 2");
}

TEST(ApiError, ShowsStatusReasonAndTheBodyDecodedLossily) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string text;
    };
    // An empty body still leaves the colon and space at the end, and a status without a known
    // reason gets a placeholder. The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD,
    // the bytes EF BF BD. The literals are split before `b` because a hex escape would otherwise
    // take it as another digit.
    const std::vector<Case> cases = {
        {401, R"({"error":"bad key"})", R"(API error: HTTP 401 Unauthorized: {"error":"bad key"})"},
        {429, "slow down", "API error: HTTP 429 Too Many Requests: slow down"},
        {500, "", "API error: HTTP 500 Internal Server Error: "},
        {599, "x", "API error: HTTP 599 <unknown status code>: x"},
        {404,
         "a\xff"
         "b",
         "API error: HTTP 404 Not Found: a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        const ProviderError error = api_error(c.status, c.body);
        EXPECT_EQ(error.kind(), ProviderError::Kind::Api);
        EXPECT_EQ(error.to_string(), c.text);
    }
}

}  // namespace
}  // namespace trevalo::openai

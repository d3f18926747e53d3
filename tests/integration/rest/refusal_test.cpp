/*
 * Sends request bodies that the JSON endpoints turn down and checks the exact status and
 * plain-text message of each refusal. A refused request must leave no trace: the operation log
 * stays empty and both counters stay at zero. A second test sends the largest body still accepted,
 * so that together with the case one byte longer it pins the size limit from both sides.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/json_body.hpp"
#include "integration/rest/rest_fixture.hpp"

namespace trevalo::api::testing {
namespace {

using ::testing::IsEmpty;

struct RefusalCase {
    std::string name;
    std::string path;
    // Left empty, the request goes out without a content-type header, because Rest::send leaves
    // the line out.
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
};

// A chat body of exactly `size` bytes.
std::string chat_body_of_size(std::size_t size) {
    // `size` must be at least head plus tail, 40 + 2 = 42 bytes, or the unsigned subtraction below
    // wraps around. A size of 100 gives a user field of 58 letters.
    const std::string head = R"({"model":"chat-m","messages":[],"user":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'u') + tail;
}

TEST(BodyRefusals, AreAnsweredBeforeTheHandlerCountsOrLogs) {
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    // The statuses tell the stages apart: 415 for the content type, 413 for the size, 400 for text
    // that isn't complete JSON, 422 for JSON of the wrong shape. The "{}" bodies lack required
    // fields too, yet get 415, so the content type is checked first. Columns count from 1:
    // {"model":"m"} has 13 characters, and its missing field is reported at the closing brace,
    // column 13.
    const std::vector<RefusalCase> cases = {
        {"chat without a JSON content type", "/v1/chat/completions", "text/plain", "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"speech without a content type", "/v1/audio/speech", "", "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"truncated chat JSON", "/v1/chat/completions", "application/json", R"({"model":"m")", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column "
         "12"},
        {"chat body one byte over the limit", "/v1/chat/completions", "application/json",
         chat_body_of_size(http::kBodyLimit + 1), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"an unknown role", "/v1/chat/completions", "application/json",
         R"({"model":"m","messages":[{"role":"bot"}]})", 422,
         shape + "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, "
                 "`assistant`, `tool` at line 1 column 38"},
        {"chat without messages", "/v1/chat/completions", "application/json; charset=utf-8",
         R"({"model":"m"})", 422, shape + "missing field `messages` at line 1 column 13"},
        {"a negative max_tokens", "/v1/chat/completions", "application/json",
         R"({"model":"m","messages":[],"max_tokens":-1})", 422,
         shape + "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
        {"speech without a voice", "/v1/audio/speech", "application/json",
         R"({"model":"speech","input":"x"})", 422,
         shape + "missing field `voice` at line 1 column 30"},
        {"speech body of the wrong kind", "/v1/audio/speech", "application/json", R"("hi")", 422,
         shape +
             "invalid type: string \"hi\", expected struct CreateSpeechRequest at line 1 column 4"},
        {"embedding token ids", "/v1/embeddings", "application/json",
         R"({"model":"m","input":[1,2,3]})", 422,
         shape + "input: data did not match any variant of untagged enum EmbeddingInput at line 1 "
                 "column 28"},
        {"embedding without a model", "/v1/embeddings", "application/json", R"({"input":"x"})", 422,
         shape + "missing field `model` at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the log and the counters free of earlier cases.
        Rest rest(scripted({{"openai", {}}, {"groq", {}}}));
        const auto reply = rest.request("POST", c.path, c.content_type, c.body);

        EXPECT_EQ(reply.status, c.status);
        // Refusals are plain text, unlike the JSON error object that a failing service call gives.
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_THAT(rest.log(), IsEmpty());
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    }
}

TEST(BodyRefusals, ABodyOfExactlyTheLimitIsRead) {
    Rest rest(scripted({{"openai", {}}, {"groq", {}}}));
    // One byte less than the refused case above, and now the request is answered and counted once.
    const auto reply = rest.post_json("/v1/chat/completions", chat_body_of_size(http::kBodyLimit));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

}  // namespace
}  // namespace trevalo::api::testing

/*
 * Runs the embeddings endpoint and the model list end to end: each case builds a fresh Rest
 * server, sends one HTTP request and compares the raw reply, the operation log and the two
 * counters. The embedding tests also look at the request that reached the scripted "openai"
 * instance, so the translation is checked in both directions. The model list is read with and
 * without provider instances, and there the log has to stay empty and both counters at zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "integration/rest/rest_fixture.hpp"

namespace trevalo::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The answer mixes floats that JSON can hold with an infinity, which it can't, and adds an empty
// vector. Its model name differs from the requested one and its two token counts differ from each
// other, so a reply that passes on the wrong field fails the comparison.
providers::EmbeddingResponse vectors() {
    return {.object = "list",
            .data = {{.object = "embedding",
                      .embedding = {0.5f, std::numeric_limits<float>::infinity(), 1.0f},
                      .index = 0},
                     {.object = "embedding", .embedding = {}, .index = 1}},
            .model = "upstream-embed-name",
            .usage = {.prompt_tokens = 3, .total_tokens = 4}};
}

// `first` and `second` are raw JSON text pasted into the expected reply, so they bring their own
// brackets or quotes. The defaults fit the float format, where infinity is written as null; the
// base64 case replaces both with JSON strings.
struct EmbeddingCase {
    std::string name;
    std::string body;
    providers::EmbeddingRequest upstream;
    // The "embedding" values of the two vectors in the answer.
    std::string first = "[0.5,null,1.0]";
    std::string second = "[]";
};

TEST(Embeddings, AnswersOneTextOrAListUnderTheModelAsSent) {
    const std::vector<EmbeddingCase> cases = {
        {"one text",
         R"({"model":"embed","input":"hello","user":null,"extra":{"a":1}})",
         {.model = "openai-embed", .input = {std::string("hello")}}},
        {"a list with options",
         R"({"model":"embed","input":["a","b"],"encoding_format":"float","dimensions":256,"user":"u"})",
         {.model = "openai-embed",
          .input = {std::vector<std::string>{"a", "b"}},
          .encoding_format = "float",
          .dimensions = 256,
          .user = "u"}},
        // The float32 bytes of 0.5, infinity and 1.0, little-endian: every value kept exactly.
        {"base64 as asked",
         R"({"model":"embed","input":"hello","encoding_format":"base64"})",
         {.model = "openai-embed", .input = {std::string("hello")}, .encoding_format = "base64"},
         R"("AAAAPwAAgH8AAIA/")",
         R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rest rest(scripted({{"openai", {.embeddings = vectors()}}}));
        const auto reply = rest.post_json("/v1/embeddings", c.body);

        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.get("content-type"), "application/json");
        // The model is "embed", as the client sent it, and neither the backend's "openai-embed"
        // nor the "upstream-embed-name" of the scripted answer.
        EXPECT_EQ(reply.body,
                  R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)" +
                      c.first + R"(},{"object":"embedding","index":1,"embedding":)" + c.second +
                      R"(}],"model":"embed","usage":{"prompt_tokens":3,"total_tokens":4}})");
        // Exactly one call went upstream, under the backend's model id from kModels. The null user
        // and the unknown "extra" field leave no trace in it.
        EXPECT_THAT(rest.provider("openai").calls().embedding_requests(), ElementsAre(c.upstream));
        // in=3 comes from prompt_tokens, not from the total of 4.
        EXPECT_THAT(rest.log(), ElementsAre("embedding started embed 'Embedding request for embed'",
                                            "embedding completed embed 'Completed' in=3"));
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    }
}

TEST(Embeddings, AServiceFailureIs500WithItsText) {
    // An unknown model goes to the fallback instance "openai", which fails here.
    Rest rest(scripted({{"openai", {.embeddings = std::unexpected(upstream_down("openai"))}}}));
    const auto reply = rest.post_json("/v1/embeddings", R"({"model":"unknown","input":"x"})");

    EXPECT_EQ(reply.status, 500);
    // The scripted "openai down" text doesn't reach the client: the reply holds the same general
    // message as the failed log record.
    EXPECT_EQ(
        reply.body,
        R"({"error":{"message":"Other error: No embedding provider available","type":"server_error"}})");
    EXPECT_THAT(
        rest.provider("openai").calls().embedding_requests(),
        ElementsAre(providers::EmbeddingRequest{.model = "unknown", .input = {std::string("x")}}));
    EXPECT_THAT(
        rest.log(),
        ElementsAre("embedding started unknown 'Embedding request for unknown'",
                    "embedding failed unknown 'Other error: No embedding provider available'"));
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
}

TEST(Models, ListsTheActiveModelsAndCountsNothing) {
    struct Case {
        std::string name;
        Providers providers;
        // Expected in this order, which is alphabetical and not that of kModels, where "embed"
        // comes after "whisper-1".
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        // "offline" names only a provider without an instance: not active, not listed.
        {"two instances",
         scripted({{"openai", {}}, {"groq", {}}}),
         {"chat-m", "embed", "speech", "whisper-1"}},
        {"no instances", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rest rest(c.providers);
        const auto reply = rest.request("GET", "/v1/models");

        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.get("content-type"), "application/json");
        std::smatch match;
        // The creation time can't be known in advance, so it is taken from the first entry of the
        // reply and then expected in each one. An empty list has nothing to match and leaves this
        // "0" unused.
        std::string created = "0";
        if (std::regex_search(reply.body, match, std::regex(R"("created":(\d+))"))) {
            created = match[1];
        }
        // Built as text because the whole body is compared, field order and commas included.
        // Without ids the result is {"object":"list","data":[]}.
        std::string expected = R"({"object":"list","data":[)";
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            if (i > 0) expected += ",";
            expected += R"({"id":")" + c.ids[i] + R"(","object":"model","created":)" + created +
                        R"(,"owned_by":"trevalo"})";
        }
        EXPECT_EQ(reply.body, expected + "]}");
        EXPECT_THAT(rest.log(), IsEmpty());
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    }
}

}  // namespace
}  // namespace trevalo::api::testing

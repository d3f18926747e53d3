#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "integration/rest/rest_fixture.hpp"

namespace trevalo::api::testing {
namespace {

using providers::ChatResponseChunk;
using providers::ToolCallDelta;
using ::testing::ElementsAre;

constexpr const char* kStreamBody =
    R"({"model":"auto","messages":[{"role":"user","content":"hi"}],"stream":true})";

struct Streamed {
    int status = 0;
    http::Headers headers;
    std::vector<std::string> pieces;  // one per HTTP chunk, as the body wrote them
    bool complete = false;            // the terminating chunk arrived
};

Streamed read_stream(Client& client) {
    Streamed out;
    auto head = client.read_head();
    if (!head) return out;
    out.status = head->status;
    out.headers = head->headers;
    while (auto chunk = client.read_chunk()) {
        if (chunk->empty()) {
            out.complete = true;
            break;
        }
        out.pieces.push_back(std::move(*chunk));
    }
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string event(const std::string& json) {
    return "data: " + json + "\n\n";
}

// The event JSON with the stream's creation time and the model as the client sent it.
std::string chunk_json(const std::string& created, const std::string& choice,
                       const std::string& usage = "") {
    return R"({"id":"c1","object":"chat.completion.chunk","created":)" + created +
           R"(,"model":"auto","choices":[)" + choice + "]" + usage + "}";
}

TEST(ChatStream, SendsEachChunkAsOneEventThenDone) {
    Rest rest(scripted(
        {{"openai", {}},
         {"groq",
          {.chunks = {
               ChatResponseChunk{.id = "c1", .content = "Hel"},
               ChatResponseChunk{
                   .id = "c1",
                   .tool_calls =
                       std::vector<ToolCallDelta>{{.index = 0,
                                                   .id = "call_1",
                                                   .function = {{.name = "f", .arguments = ""}}}}},
               ChatResponseChunk{.id = "c1",
                                 .tool_calls =
                                     std::vector<ToolCallDelta>{
                                         {.index = 0, .function = {{.arguments = R"({"a":)"}}}}},
               ChatResponseChunk{.id = "c1", .finish_reason = "tool_calls"},
               ChatResponseChunk{.id = "c1", .usage = providers::Usage{5, 7, 12}},
               ChatResponseChunk{.id = "c1", .content = "ignored", .done = true},
           }}}}));
    const std::int64_t before = unix_now();
    auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
    const Streamed stream = read_stream(*client);
    const std::int64_t after = unix_now();

    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(stream.headers.get("cache-control"), "no-cache");
    ASSERT_EQ(stream.pieces.size(), 6u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(stream.pieces[0], match, std::regex(R"("created":(\d+))")));
    const std::string created = match[1];
    EXPECT_GE(std::stoll(created), before);
    EXPECT_LE(std::stoll(created), after);
    EXPECT_THAT(
        stream.pieces,
        ElementsAre(
            event(
                chunk_json(created, R"({"index":0,"delta":{"role":"assistant","content":"Hel"}})")),
            event(chunk_json(
                created,
                R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":""}}]}})")),
            event(chunk_json(
                created,
                R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}})")),
            event(chunk_json(created, R"({"index":0,"delta":{},"finish_reason":"tool_calls"})")),
            event(chunk_json(
                created, R"({"index":0,"delta":{}})",
                R"(,"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})")),
            "data: [DONE]\n\n"));
    EXPECT_TRUE(stream.complete);

    const auto requests = rest.provider("groq").chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, "llama-up");
    EXPECT_THAT(rest.log(), ElementsAre("chat started auto 'Chat request for auto'",
                                        "chat completed auto 'Completed' provider=groq"));
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

struct FailedStreamCase {
    std::string name;
    std::vector<ChatResponseChunk> chunks;
    std::size_t events;  // data events before the end
};

TEST(ChatStream, AnUpstreamFailureEndsTheStreamWithoutDone) {
    const std::string cause = "Stream error: connection reset by peer";
    const std::vector<FailedStreamCase> cases = {
        {"cut after two pieces",
         {ChatResponseChunk{.id = "c1", .content = "a"},
          ChatResponseChunk{.id = "c1", .content = "b"},
          ChatResponseChunk{.id = "c1", .error = cause, .done = true}},
         2},
        {"refused before any piece", {ChatResponseChunk{.id = "", .error = cause}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diag::ScopedCapture capture;
        Rest rest(scripted({{"openai", {}}, {"groq", {.chunks = c.chunks}}}));
        auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
        const Streamed stream = read_stream(*client);

        EXPECT_EQ(stream.status, 200);
        EXPECT_EQ(stream.pieces.size(), c.events);
        for (const auto& piece : stream.pieces)
            EXPECT_THAT(piece, ::testing::StartsWith("data: {"));
        EXPECT_TRUE(stream.complete);
        EXPECT_THAT(rest.log(), ElementsAre("chat started auto 'Chat request for auto'",
                                            "chat failed auto '" + cause + "'"));
        // A failure after the reply began is no error of the metrics.
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
        EXPECT_TRUE(capture.contains("Stream error: " + cause));
    }
}

TEST(ChatStream, AClientThatLeavesMidStreamKeepsOnlyTheStartRecord) {
    Rest rest(scripted({{"openai", {}},
                        {"groq",
                         {.chunks = {ChatResponseChunk{.id = "c1", .content = "a"}},
                          .until_consumer_leaves = true}}}));
    auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
    ASSERT_TRUE(client->read_head());
    ASSERT_TRUE(client->read_chunk());
    client->close();
    rest.provider("groq").consumer_gone().wait();

    EXPECT_THAT(rest.log(), ElementsAre("chat started auto 'Chat request for auto'"));
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

TEST(ChatStream, SendsKeepAliveCommentsWhileTheUpstreamIsSilent) {
    Rest rest(scripted({{"openai", {}},
                        {"groq",
                         {.chunks = {ChatResponseChunk{.id = "c1", .content = "late"},
                                     ChatResponseChunk{.id = "c1", .done = true}},
                          .pause_at = 0}}}),
              ChatOptions{.keep_alive = std::chrono::milliseconds(20)});
    auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
    ASSERT_TRUE(client->read_head());
    const auto first = client->read_chunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ":\n\n");
    rest.provider("groq").release();

    std::vector<std::string> rest_of_stream;
    while (auto chunk = client->read_chunk()) {
        if (chunk->empty()) break;
        if (*chunk != ":\n\n") rest_of_stream.push_back(std::move(*chunk));
    }
    ASSERT_EQ(rest_of_stream.size(), 2u);
    EXPECT_THAT(rest_of_stream[0],
                ::testing::HasSubstr(R"("delta":{"role":"assistant","content":"late"})"));
    EXPECT_EQ(rest_of_stream[1], "data: [DONE]\n\n");
}

}  // namespace
}  // namespace trevalo::api::testing

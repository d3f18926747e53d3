/*
 * Drives streamed chat completions over a real connection and checks what the client receives
 * chunk by chunk, how a stream ends and what is logged and counted. The scripted "groq" instance
 * plays the upstream: it sends chunks, fails, pauses or keeps on sending. Tests that need a
 * certain order of events use its pause together with `release`, or wait for its `consumer_gone`,
 * and a short keep-alive interval makes a silent upstream visible quickly.
 */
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

// "auto" resolves to chat-m on its cheaper backend, groq, so the tests below put their stream
// scripts on groq and leave openai's empty.
constexpr const char* kStreamBody =
    R"({"model":"auto","messages":[{"role":"user","content":"hi"}],"stream":true})";
// A line starting with a colon is a comment in the event-stream format; clients skip it, but it
// shows that the connection is alive.
constexpr std::string_view kKeepAlive = ":\n\n";

// The defaults describe an answer that never began: status 0, no pieces, not complete.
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
    // The loop can end in two ways. An empty chunk is the regular end of a chunked body and sets
    // `complete`; no chunk at all means the body broke off, and the pieces read so far are
    // returned with `complete` still false.
    while (auto chunk = client.read_chunk()) {
        if (chunk->empty()) {
            out.complete = true;
            break;
        }
        out.pieces.push_back(std::move(*chunk));
    }
    return out;
}

// Whole seconds, rounded down, the same unit as the "created" field, so the checks against it must
// allow equality.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The blank line ends an event, so each expected piece includes it.
std::string event(const std::string& json) {
    return "data: " + json + "\n\n";
}

// The event JSON with the stream's creation time and the model as the client sent it.
std::string chunk_json(const std::string& created, const std::string& choice,
                       const std::string& usage = "") {
    // `usage` is pasted in behind the choices and has to bring its own leading comma, as in
    // ,"usage":{...}. Left empty, the field is absent.
    return R"({"id":"c1","object":"chat.completion.chunk","created":)" + created +
           R"(,"model":"auto","choices":[)" + choice + "]" + usage + "}";
}

// Covers the kinds of chunk an upstream sends: text, the start of a tool call, a further piece of
// its arguments, a finish reason, usage and the final chunk. Six chunks go in and six pieces come
// out: five events, then [DONE] in place of the chunk marked done, whose content "ignored" must
// not appear.
TEST(ChatStream, SendsEachChunkAsOneEventThenDone) {
    Rest rest(scripted(
        {{"openai", {}},
         {"groq",
          {.chat_stream = Chunks{
               ChatResponseChunk{.id = "c1", .content = "Hel"},
               ChatResponseChunk{
                   .id = "c1",
                   .tool_calls =
                       std::vector<ToolCallDelta>{{.index = 0,
                                                   .id = "call_1",
                                                   .type = "function",
                                                   .function = {{.name = "f", .arguments = ""}}}}},
               ChatResponseChunk{.id = "c1",
                                 .tool_calls =
                                     std::vector<ToolCallDelta>{
                                         {.index = 0, .function = {{.arguments = R"({"a":)"}}}}},
               ChatResponseChunk{.id = "c1", .finish_reason = "tool_calls"},
               ChatResponseChunk{.id = "c1", .usage = providers::Usage{5, 7, 12}},
               ChatResponseChunk{.id = "c1", .content = "ignored", .done = true},
           }}}}));
    // The two clock readings enclose the request, so the creation time has to lie between them,
    // ends included.
    const std::int64_t before = unix_now();
    auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
    const Streamed stream = read_stream(*client);
    const std::int64_t after = unix_now();

    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(stream.headers.get("cache-control"), "no-cache");
    // An ASSERT, because the next check reads pieces[0].
    ASSERT_EQ(stream.pieces.size(), 6u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(stream.pieces[0], match, std::regex(R"("created":(\d+))")));
    const std::string created = match[1];
    EXPECT_GE(std::stoll(created), before);
    EXPECT_LE(std::stoll(created), after);
    // The time found in the first piece is expected in the rest as well: one stream has one
    // creation time. The role appears in the first delta only, and a delta without text or tool
    // calls is written as an empty object.
    EXPECT_THAT(
        stream.pieces,
        ElementsAre(
            event(
                chunk_json(created, R"({"index":0,"delta":{"role":"assistant","content":"Hel"}})")),
            event(chunk_json(
                created,
                R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]}})")),
            event(chunk_json(
                created,
                R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}})")),
            event(chunk_json(created, R"({"index":0,"delta":{},"finish_reason":"tool_calls"})")),
            event(chunk_json(
                created, R"({"index":0,"delta":{}})",
                R"(,"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})")),
            "data: [DONE]\n\n"));
    EXPECT_TRUE(stream.complete);

    // Shows the route taken: "auto" became chat-m, and groq at costs 1 and 2 won over openai at
    // 2.5 and 10, so groq got its own model id.
    const auto requests = rest.provider("groq").calls().chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, "llama-up");
    EXPECT_THAT(rest.log(), ElementsAre("chat started auto 'Chat request for auto'",
                                        "chat completed auto 'Completed' provider=groq"));
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

// The error body of the REST endpoints.
std::string error_body(const std::string& message) {
    return R"({"error":{"message":")" + message + R"(","type":"server_error"}})";
}

// The data of each event of a stream, a chunk event shown by its content alone ("piece a"), and
// whether the body ended with its last chunk. A comment wakes a paused script, as does every event.
std::pair<std::vector<std::string>, bool> read_events(Client& client,
                                                      const FakeProvider& provider) {
    std::vector<std::string> events;
    // Leaving this loop without an empty chunk means the connection ended before the body did.
    while (auto chunk = client.read_chunk()) {
        if (chunk->empty()) return {events, true};
        // Called for each chunk, which gives paused scripts their order. With `pause_at` 0 the
        // failure is sent after the first keep-alive has started the 200; with `pause_at` 1 the
        // channel closes after the first piece has arrived.
        provider.release();
        // How many comments arrive depends on timing, so they can't be part of an expected list.
        if (*chunk == kKeepAlive) continue;
        EXPECT_TRUE(chunk->starts_with("data: ") && chunk->ends_with("\n\n")) << *chunk;
        // Cuts off the 6 characters of "data: " and the 2 line breaks: the 14 characters of the
        // [DONE] event leave 14 - 8 = 6, "[DONE]". The check above doesn't stop the test, so a
        // chunk shorter than 6 characters would make `substr` throw.
        const std::string data = chunk->substr(6, chunk->size() - 8);
        std::smatch content;
        // An error body has no "content" key and is therefore kept whole. The raw string needs its
        // `re` delimiter because the pattern itself contains a parenthesis followed by a quote.
        if (std::regex_search(data, content, std::regex(R"re("content":"([^"]*)")re"))) {
            events.push_back("piece " + content[1].str());
        } else {
            events.push_back(data);
        }
    }
    return {events, false};
}

// A failure before the first event is answered as a failed call: the stream had not begun. Once
// the 200 went out (with a first piece, or with the first keep-alive comment), the stream ends
// with one event holding the error and without its last chunk, so that the client sees a broken
// transfer; the record is failed but the metrics count no error.
TEST(ChatStream, AFailedStreamReachesTheClientAsAFailure) {
    // `cause` is reported by the upstream in a chunk, while `ended` is the message used when the
    // channel closes without a final chunk.
    const std::string cause = "Stream error: connection reset by peer";
    const std::string ended = "Stream ended without a final chunk";
    const ChatResponseChunk piece{.id = "c1", .content = "a"};
    const ChatResponseChunk failure{.id = "c1", .error = cause, .done = true};
    struct Case {
        std::string name;
        Script script;
        std::string refusal;              // the message of a 500; empty: a 200 stream
        std::vector<std::string> events;  // of the stream, comments left out
        std::optional<std::string> failed_record;
        std::string line;  // the ERROR line; empty for none
        std::uint64_t errors;
    };
    // The first two scripts end before the client has been sent anything, so they give a 500 and
    // count as an error. The other three have already started a 200. In the last one the client
    // still gets the error event, but neither a failed record nor an ERROR line is written.
    const std::vector<Case> cases = {
        {"refused before any piece",
         {.chat_stream = Chunks{ChatResponseChunk{.id = "", .error = cause, .done = true}}},
         cause,
         {},
         cause,
         "Chat stream error: " + cause,
         1},
        {"channel closed before any chunk",
         {.close_after = true},
         ended,
         {},
         ended,
         "Chat stream error: " + ended,
         1},
        {"cut after two pieces",
         {.chat_stream = Chunks{piece, piece, failure}},
         "",
         {"piece a", "piece a", error_body(cause)},
         cause,
         "Stream error: " + cause,
         0},
        {"refused after the keep-alive began the answer",
         {.chat_stream = Chunks{failure}, .pause_at = 0},
         "",
         {error_body(cause)},
         cause,
         "Stream error: " + cause,
         0},
        {"channel closed after a piece",
         {.chat_stream = Chunks{piece}, .pause_at = 1, .close_after = true},
         "",
         {"piece a", error_body(ended)},
         std::nullopt,
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the server, so it outlives it, and limited to the ERROR level, so that an
        // empty capture means no error was logged.
        diag::ScopedCapture capture(diag::Filter::at_level(diag::LevelFilter::Error));
        // The short interval lets the paused case get its first comment soon. The two refusal
        // cases don't pause, so their failure is there before a comment could start the answer.
        Rest rest(scripted({{"openai", {}}, {"groq", c.script}}),
                  ChatOptions{.keep_alive = std::chrono::milliseconds(20)});
        auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
        if (!c.refusal.empty()) {
            const auto reply = client->read_reply();
            // An ASSERT leaves the whole test, so the cases after a missing reply aren't run.
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 500);
            EXPECT_EQ(reply->headers.get("content-type"), "application/json");
            EXPECT_EQ(reply->body, error_body(c.refusal));
        } else {
            const auto head = client->read_head();
            ASSERT_TRUE(head);
            EXPECT_EQ(head->status, 200);
            const auto [events, complete] = read_events(*client, rest.provider("groq"));
            EXPECT_EQ(events, c.events);
            // HTTP has no other way to report a failure once the status is sent: without the last
            // chunk, the client can tell the transfer from a finished one.
            EXPECT_FALSE(complete) << "a failed stream ended as a complete body";
        }
        std::vector<std::string> records = {"chat started auto 'Chat request for auto'"};
        if (c.failed_record) records.push_back("chat failed auto '" + *c.failed_record + "'");
        EXPECT_EQ(rest.log(), records);
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, c.errors));
        if (c.line.empty()) {
            EXPECT_TRUE(capture.events().empty());
        } else {
            EXPECT_TRUE(capture.contains(c.line));
        }
    }
}

TEST(ChatStream, AClientThatLeavesMidStreamKeepsOnlyTheStartRecord) {
    // After its one piece the script keeps sending filler, so the stream is still running when the
    // client leaves and the server has something to write to the closed connection.
    Rest rest(scripted({{"openai", {}},
                        {"groq",
                         {.chat_stream = Chunks{ChatResponseChunk{.id = "c1", .content = "a"}},
                          .until_consumer_leaves = true}}}));
    auto client = rest.send("POST", "/v1/chat/completions", "application/json", kStreamBody);
    // Reading the head and one chunk first makes sure the stream has begun; closing earlier would
    // test a different situation.
    ASSERT_TRUE(client->read_head());
    ASSERT_TRUE(client->read_chunk());
    client->close();
    // Blocks until the server side has dropped the stream. Without it the checks below could run
    // before the server noticed the closed connection and would prove nothing. The wait has no
    // time limit, so a server that kept the stream would hang the test.
    rest.provider("groq").consumer_gone().wait();

    EXPECT_THAT(rest.log(), ElementsAre("chat started auto 'Chat request for auto'"));
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

// The script holds back its first chunk until `release`, so whatever arrives before that comes
// from the keep-alive timer.
TEST(ChatStream, SendsKeepAliveCommentsWhileTheUpstreamIsSilent) {
    Rest rest(scripted({{"openai", {}},
                        {"groq",
                         {.chat_stream = Chunks{ChatResponseChunk{.id = "c1", .content = "late"},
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
        // More comments may have been sent before the release took effect, so they are skipped
        // wherever they occur.
        if (*chunk != ":\n\n") rest_of_stream.push_back(std::move(*chunk));
    }
    // The text and [DONE]. The comments don't count as the start of the message: the first real
    // event still carries the role.
    ASSERT_EQ(rest_of_stream.size(), 2u);
    EXPECT_THAT(rest_of_stream[0],
                ::testing::HasSubstr(R"("delta":{"role":"assistant","content":"late"})"));
    EXPECT_EQ(rest_of_stream[1], "data: [DONE]\n\n");
}

}  // namespace
}  // namespace trevalo::api::testing

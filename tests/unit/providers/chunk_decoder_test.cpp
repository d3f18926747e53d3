/*
 * Feeds complete event-stream bodies to ChunkDecoder and compares the resulting chunks and logged
 * warnings with a table. Small builders make the expected chunks and the event text, and decode()
 * runs one body and collects both results. Each body is decoded twice, whole and byte by byte,
 * with the same expectations. A chunk with done set ends the stream, whether it came from the end
 * marker, an upstream error or a body that stopped early.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "openai/chat_stream.hpp"

namespace trevalo::providers {

// Readable failures: the chunk as the fields it holds.
void PrintTo(const ChatResponseChunk& chunk, std::ostream* out) {
    *out << "{id=" << chunk.id;
    // Only fields that are present are printed, so empty content shows as "content=" while absent
    // content shows nothing; the decoder tests depend on that difference.
    if (chunk.content) *out << " content=" << *chunk.content;
    if (chunk.tool_calls) {
        for (const auto& call : *chunk.tool_calls) *out << " tool_call=" << json::encode(call);
    }
    if (chunk.finish_reason) *out << " finish_reason=" << *chunk.finish_reason;
    if (chunk.usage) *out << " usage=" << json::encode(*chunk.usage);
    if (chunk.error) *out << " error=" << *chunk.error;
    *out << (chunk.done ? " done}" : "}");
}

}  // namespace trevalo::providers

namespace trevalo::openai {
namespace {

using providers::ChatResponseChunk;
using providers::ToolCallDelta;
using providers::Usage;

// The blank line completes the event. Text without it stays pending, which the case ending in a
// bare "data: [DONE]" makes use of.
std::string event(std::string_view data) {
    return "data: " + std::string(data) + "\n\n";
}

ChatResponseChunk piece(std::string id, std::optional<std::string> content = std::nullopt) {
    ChatResponseChunk chunk;
    chunk.id = std::move(id);
    chunk.content = std::move(content);
    return chunk;
}

// A normal final chunk holds an id and the done flag; finish reasons and usage arrive in earlier
// pieces.
ChatResponseChunk end(std::string id) {
    ChatResponseChunk chunk;
    chunk.id = std::move(id);
    chunk.done = true;
    return chunk;
}

// A failure is also final: it is an end chunk with an error text added, so done is set here as
// well.
ChatResponseChunk failure(std::string id, std::string error) {
    ChatResponseChunk chunk = end(std::move(id));
    chunk.error = std::move(error);
    return chunk;
}

struct Decoded {
    std::vector<ChatResponseChunk> chunks;
    std::vector<std::string> warnings;
};

// Feeds `body` whole or one byte at a time (events split anywhere must decode alike), then
// ends the body unless a final chunk came first.
Decoded decode(const std::string& body, bool bytewise) {
    // Capturing starts before the decoder exists, so its warnings land here for the checks below.
    diag::ScopedCapture capture;
    ChunkDecoder decoder("openai-1");
    Decoded result;
    if (bytewise) {
        // The view points at the loop's own character, which is gone after the call, so the
        // decoder has to keep its own copy of unfinished input.
        for (char c : body) decoder.feed(std::string_view(&c, 1), result.chunks);
    } else {
        decoder.feed(body, result.chunks);
    }
    // After a final chunk the stream is over, and asking again would add a second ending.
    // Otherwise the end of the body has to produce the final chunk, which the cases expect to be a
    // "Stream ended" failure.
    if (!decoder.finished()) result.chunks.push_back(decoder.end_of_body());
    // Whatever was logged must be a warning that names the provider; the messages are kept in
    // order for the comparison with the table.
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.level, diag::Level::Warn);
        EXPECT_EQ(e.target, "nimbra_trevalo_lib::providers::openai");
        EXPECT_EQ(e.field("provider"), "openai-1");
        result.warnings.push_back(e.message);
    }
    return result;
}

// Empty choices with usage still count as a chunk, one that carries token counts and no content.
const std::string kUsageOnly =
    R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

TEST(ChunkDecoder, TurnsEventsIntoPiecesAndAFinalChunk) {
    ChatResponseChunk with_usage = piece("c");
    with_usage.usage = Usage{1, 2, 3};
    ChatResponseChunk finished = piece("c");
    finished.finish_reason = "stop";
    ChatResponseChunk tool_piece = piece("c");
    // The three fragments stay in one chunk and are not merged. The first has empty arguments,
    // which must stay distinct from absent ones; the second has nothing but an index; the third
    // has an index of 2^32, which a 32-bit field would lose, and arguments that are an unfinished
    // piece of JSON.
    tool_piece.tool_calls = std::vector<ToolCallDelta>{
        {.index = 0, .id = "call_1", .type = "function", .function = {{"get_weather", ""}}},
        {.index = 1},
        {.index = 4294967296, .function = {{std::nullopt, "{\"a\""}}},
    };

    struct Case {
        std::string name;
        std::string body;
        std::vector<ChatResponseChunk> chunks;
        std::vector<std::string> warnings;
    };
    // The final chunk carries the first non-empty id seen, so ids "", "second", "third" end with
    // "second". Events after a final chunk are ignored, as with the id "late" or an end marker
    // behind an error. A chunk that cannot be decoded costs one warning and the stream continues,
    // whereas an upstream error or invalid UTF-8 ends it. Columns in warnings count from 1 within
    // the event's data: {"unexpected":true} has 19 characters, and the missing id is noticed at
    // its closing brace, column 19.
    const std::vector<Case> cases = {
        {"pieces then the end, which carries the first id and nothing else",
         event(
             R"({"id":"a","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})") +
             event(R"({"id":"b","choices":[{"delta":{"content":"lo"}}]})") + event(kUsageOnly) +
             event("[DONE]") + event(R"({"id":"late","choices":[]})"),
         {piece("a", "Hel"), piece("b", "lo"), with_usage, end("a")},
         {}},
        {"a role-only delta, a finish reason and empty choices with usage",
         event(R"({"id":"c","choices":[{"delta":{"role":"assistant"}}]})") +
             event(R"({"id":"c","choices":[{"delta":{},"finish_reason":"stop"}]})") +
             event(kUsageOnly) + event("[DONE]"),
         {piece("c"), finished, with_usage, end("c")},
         {}},
        {"only the first of two choices counts",
         event(R"({"id":"c","choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})") +
             event("[DONE]"),
         {piece("c", "x"), end("c")},
         {}},
        {"tool-call fragments pass one by one with their full index",
         event(
             R"({"id":"c","choices":[{"delta":{"tool_calls":[)"
             R"({"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}},)"
             R"({"index":1},{"index":4294967296,"function":{"arguments":"{\"a\""}}]}}]})") +
             event("[DONE]"),
         {tool_piece, end("c")},
         {}},
        {"the remembered id is the first non-empty one",
         event(R"({"id":"","choices":[]})") + event(R"({"id":"second","choices":[]})") +
             event(R"({"id":"third","choices":[]})") + event("[DONE]"),
         {piece(""), piece("second"), piece("third"), end("second")},
         {}},
        {"near misses of the end marker are skipped with a warning",
         event("[DONE] ") + event("[done]") + event(" [DONE]"),
         {failure("", "Stream ended")},
         {"Failed to parse stream chunk: expected value at line 1 column 2",
          "Failed to parse stream chunk: expected value at line 1 column 2",
          "Failed to parse stream chunk: expected value at line 1 column 3"}},
        {"undecodable chunks are skipped and the stream goes on",
         event("this is not json") + event(R"({"unexpected":true})") +
             event(R"({"id":"a","choices":[{"finish_reason":"stop"}]})") +
             event(R"({"id":"a","choices":[{"delta":{}}]} x)") +
             event(R"({"id":"a","choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})") +
             event(R"({"id":"a","choices":[]})") + event("[DONE]"),
         {piece("a"), end("a")},
         {"Failed to parse stream chunk: expected ident at line 1 column 2",
          "Failed to parse stream chunk: missing field `id` at line 1 column 19",
          "Failed to parse stream chunk: missing field `delta` at line 1 column 45",
          "Failed to parse stream chunk: trailing characters at line 1 column 37",
          "Failed to parse stream chunk: invalid value: integer `-1`, expected u64 at line 1 "
          "column 56"}},
        {"an upstream error ends the stream with its message",
         event(R"({"id":"a","choices":[]})") +
             event(R"({"error":{"message":"overloaded","type":"server_error"}})") + event("[DONE]"),
         {piece("a"), failure("a", "overloaded")},
         {}},
        {"an error next to a decodable chunk still ends the stream",
         event(
             R"({"id":"a","choices":[{"delta":{"content":""},"finish_reason":"error"}],"error":{"code":502,"message":"provider died"}})"),
         {failure("a", "provider died")},
         {}},
        {"an error without a message text is shown as compact JSON",
         event(R"({"error": {"code": 500, "message": 7}})"),
         {failure("", R"({"code":500,"message":7})")},
         {}},
        {"an error that is a text is that text",
         event(R"({"error":"quota exceeded"})"),
         {failure("", "quota exceeded")},
         {}},
        {"a null error is no error",
         event(R"({"id":"a","choices":[],"error":null})") + event("[DONE]"),
         {piece("a"), end("a")},
         {}},
        {"comments, other fields and event types do not matter; empty data is no chunk",
         ": keep-alive\n\nevent: other\nid: 7\nretry: 10\n" + event(R"({"id":"a","choices":[]})") +
             "data:\n\n" + event("[DONE]"),
         {piece("a"), end("a")},
         {"Failed to parse stream chunk: EOF while parsing a value at line 1 column 0"}},
        {"a body that ends without the end marker",
         event(R"({"id":"a","choices":[]})") + "data: [DONE]",
         {piece("a"), failure("a", "Stream ended")},
         {}},
        {"a body that is not UTF-8 fails after the pieces before it",
         event(R"({"id":"a","choices":[]})") + "data: \xff\n\n" + event("[DONE]"),
         {piece("a"), failure("a", "event stream is not valid UTF-8")},
         {}},
    };
    for (const auto& c : cases) {
        // Byte-by-byte feeding splits field names, line ends and the end marker at all positions,
        // so a decoder that relied on receiving whole events would fail here.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(c.name + (bytewise ? " (byte by byte)" : ""));
            const Decoded decoded = decode(c.body, bytewise);
            // Both comparisons are non-fatal, so a mismatch in the chunks still lets the warnings
            // be checked and the remaining cases run.
            EXPECT_EQ(decoded.chunks, c.chunks);
            EXPECT_EQ(decoded.warnings, c.warnings);
        }
    }
}

}  // namespace
}  // namespace trevalo::openai

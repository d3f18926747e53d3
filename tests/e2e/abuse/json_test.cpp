// Hostile chat bodies: invalid UTF-8 in every text field, and nesting at the reader's depth limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "e2e/abuse/gateway.hpp"

namespace trevalo::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A chat body with one text spot, written "@".
struct Spot {
    // Only a label for failure traces. Several spots share one path, such as the image url and its
    // detail, so the path could not tell them apart.
    std::string field;
    std::string path;  // as the refusal names it
    // Holds "@" exactly once, because fill() and the expected column both go by the first one
    // found.
    std::string body;
};

// An empty path drops the separator as well: a bad key at the top level gives "...as JSON: invalid
// unicode...", a bad stop entry "...as JSON: stop[1]: invalid unicode...".
std::string refusal(const Spot& spot, const std::string& error) {
    return "Failed to parse the request body as JSON: " +
           (spot.path.empty() ? "" : spot.path + ": ") + error;
}

// The paths show how far the reader got. A fault inside a key is reported at the object holding
// that key, so "message key" expects messages[0] and a key of the body itself expects no path.
// Both image spots end at image_url, without the inner field.
const std::vector<Spot>& text_spots() {
    static const std::vector<Spot> kSpots = {
        {"model", "model", R"({"model":"@","messages":[]})"},
        {"role", "messages[0].role", R"({"model":"chat-m","messages":[{"role":"@"}]})"},
        {"content", "messages[0].content",
         R"({"model":"chat-m","messages":[{"role":"user","content":"@"}]})"},
        {"content part text", "messages[0].content[0].text",
         R"({"model":"chat-m","messages":[{"role":"user","content":[{"type":"text","text":"@"}]}]})"},
        {"content part type", "messages[0].content[0].type",
         R"({"model":"chat-m","messages":[{"role":"user","content":[{"type":"@","text":"t"}]}]})"},
        {"image url", "messages[0].content[0].image_url",
         R"({"model":"chat-m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"@"}}]}]})"},
        {"image detail", "messages[0].content[0].image_url",
         R"({"model":"chat-m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","detail":"@"}}]}]})"},
        {"name", "messages[0].name",
         R"({"model":"chat-m","messages":[{"role":"user","content":"hi","name":"@"}]})"},
        {"tool_call_id", "messages[0].tool_call_id",
         R"({"model":"chat-m","messages":[{"role":"tool","content":"r","tool_call_id":"@"}]})"},
        {"tool call id", "messages[0].tool_calls[0].id",
         R"({"model":"chat-m","messages":[{"role":"assistant","tool_calls":[{"id":"@","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
        {"tool call type", "messages[0].tool_calls[0].type",
         R"({"model":"chat-m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"@","function":{"name":"f","arguments":"{}"}}]}]})"},
        {"tool call function name", "messages[0].tool_calls[0].function.name",
         R"({"model":"chat-m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"@","arguments":"{}"}}]}]})"},
        {"tool call arguments", "messages[0].tool_calls[0].function.arguments",
         R"({"model":"chat-m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"@"}}]}]})"},
        {"message key", "messages[0]", R"({"model":"chat-m","messages":[{"role":"user","@":1}]})"},
        {"tool type", "tools[0].type",
         R"({"model":"chat-m","messages":[],"tools":[{"type":"@","function":{"name":"f"}}]})"},
        {"tool function name", "tools[0].function.name",
         R"({"model":"chat-m","messages":[],"tools":[{"type":"function","function":{"name":"@"}}]})"},
        {"tool description", "tools[0].function.description",
         R"({"model":"chat-m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"@"}}]})"},
        {"tool parameters value", "tools[0].function.parameters.type",
         R"({"model":"chat-m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"@"}}}]})"},
        {"tool parameters key", "tools[0].function.parameters",
         R"({"model":"chat-m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"@":{}}}}]})"},
        {"tool_choice text", "tool_choice",
         R"({"model":"chat-m","messages":[],"tool_choice":"@"})"},
        {"tool_choice key", "tool_choice",
         R"({"model":"chat-m","messages":[],"tool_choice":{"@":"x"}})"},
        {"stop", "stop[1]", R"({"model":"chat-m","messages":[],"stop":["ok","@"]})"},
        {"user", "user", R"({"model":"chat-m","messages":[],"user":"@"})"},
        {"unknown key's value", "extra", R"({"model":"chat-m","messages":[],"extra":["@"]})"},
        {"unknown key", "", R"({"@":1,"model":"chat-m","messages":[]})"},
    };
    return kSpots;
}

// The text goes in raw, with no JSON escaping, so invalid bytes and backslash escapes reach the
// server just as the test wrote them. The spot itself is left unchanged for the next case.
std::string fill(const Spot& spot, const std::string& text) {
    std::string body = spot.body;
    body.replace(body.find('@'), 1, text);
    return body;
}

// One gateway serves every loop here, so the metrics check after the refusals covers all the
// requests before it. It has to stay ahead of the well-formed bodies, which may be counted.
TEST(AbuseJson, InvalidUtf8InAnyTextIsASyntaxErrorAtItsByte) {
    Gateway gateway;
    struct Bad {
        std::string name;
        std::string bytes;
        std::size_t faulty;  // which byte of `bytes` (its size: the byte after) breaks the text
    };
    // The faulty index follows from UTF-8's rules: 0x80 cannot start a character and 0xC0 is never
    // valid, so both fail at byte 0. After 0xED the next byte may be at most 0x9F, and after 0xF4
    // at most 0x8F, so those fail at byte 1. The last literal is split because "\xE2a" would be
    // read as one longer hex escape.
    const std::vector<Bad> bads = {
        {"lone continuation byte", "\x80", 0},
        {"overlong slash", "\xC0\xAF", 0},
        {"byte 0xFF", "x\xFF", 1},
        {"UTF-16 surrogate", "\xED\xA0\x80", 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1},
        {"sequence cut by the quote", "\xE2\x82", 2},
        {"lead byte then ASCII",
         "\xE2"
         "a",
         1},
    };
    for (const auto& spot : text_spots()) {
        for (const auto& bad : bads) {
            SCOPED_TRACE(spot.field + ", " + bad.name);
            const std::string body = fill(spot, bad.bytes);
            // Offsets count from 0 and columns from 1, both in bytes. For the unknown key the "@"
            // is at offset 2, so "x\xFF" with its fault at 1 gives column 2 + 1 + 1 = 4.
            const std::size_t column = spot.body.find('@') + bad.faulty + 1;
            const Reply reply = gateway.send(gateway.chat(body));
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, refusal(spot, "invalid unicode code point at line 1 column " +
                                                    std::to_string(column)));
        }
    }
    // Escapes must name whole characters too.
    for (const auto& [escape, error] : std::vector<std::pair<std::string, std::string>>{
             {R"(\ud800)", "unexpected end of hex escape"},
             {R"(\ud800\u0041)", "lone leading surrogate in hex escape"},
             {R"(\udc00)", "lone trailing surrogate in hex escape"},
         }) {
        for (const auto& spot : text_spots()) {
            SCOPED_TRACE(spot.field + ", " + escape);
            const Reply reply = gateway.send(gateway.chat(fill(spot, escape)));
            EXPECT_EQ(reply.status, 400);
            // The match stops before the column number, so only the path, the error and the line
            // are pinned down here.
            EXPECT_THAT(reply.body, StartsWith(refusal(spot, error + " at line 1 column ")));
        }
    }
    // None of them reached the handler.
    EXPECT_EQ(gateway.metrics(), R"({"errors_total":0,"requests_total":0,"unique_ips":0})");

    // The same bodies with well-formed text in the spot get past the reader.
    for (const auto& spot : text_spots()) {
        SCOPED_TRACE(spot.field + ", well-formed");
        // The text has characters of two, three and four bytes, one for each multi-byte length.
        const Reply reply =
            gateway.send(gateway.chat(fill(spot, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")));
        // Any status but 400 passes, since this text may still be turned down later as a model or
        // a role.
        EXPECT_NE(reply.status, 400) << reply.body;
    }
}

// `levels` nested containers, arrays and objects by turns, the innermost one empty.
std::string nested(std::size_t levels) {
    // Needs at least one level. For 3 the loop adds "[" and "{"k":", and the result is [{"k":[]}].
    std::string open;
    std::string close;
    for (std::size_t i = 0; i + 1 < levels; ++i) {
        open += i % 2 == 0 ? "[" : "{\"k\":";
        // Closers go in at the front because the container opened last has to close first.
        close.insert(0, i % 2 == 0 ? "]" : "}");
    }
    // The innermost container carries on the alternation: its index is levels - 1, and an even
    // index means an array.
    return open + ((levels - 1) % 2 == 0 ? "[]" : "{}") + close;
}

TEST(AbuseJson, NestingOf127LevelsIsReadAnd128IsRefused) {
    Gateway gateway;
    // Where a deep value can stand, and how many levels enclose that spot.
    struct Place {
        std::string name;
        std::string body;  // the value goes at "@"
        // Counts the containers open at "@". For the tool parameters these are the body, the tools
        // array, the tool, its function and the parameters object, hence 5.
        std::size_t enclosing;
        // Mostly just the start of a very long path. The entry for the unknown key includes the
        // colon, which proves that nothing follows the key.
        std::string path;     // how the refusal of a deeper body begins
        int status_at_limit;  // what a body of 127 levels gets
    };
    const std::vector<Place> places = {
        {"tool_choice", R"({"model":"chat-m","messages":[],"tool_choice":@})", 1,
         "tool_choice[0].k[0]", 200},
        // A value that is skipped is not walked into: the path ends at its key.
        {"unknown key", R"({"model":"chat-m","messages":[],"extra":@})", 1, "extra: ", 200},
        {"tool parameters",
         R"({"model":"chat-m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"p":@}}}]})",
         5, "tools[0].function.parameters.p[0].k", 200},
        // Content of no accepted form: a shape error once the reader gets through.
        {"message content", R"({"model":"chat-m","messages":[{"role":"user","content":@}]})", 3,
         "messages[0].content[0].k", 422},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        const auto with_depth = [&](std::size_t levels) {
            std::string body = place.body;
            // The enclosing levels count towards the total, so 127 levels in tool_choice take
            // nested(126), and in the tool parameters nested(122).
            body.replace(body.find('@'), 1, nested(levels - place.enclosing));
            return body;
        };
        const Reply at_limit = gateway.send(gateway.chat(with_depth(127)));
        EXPECT_EQ(at_limit.status, place.status_at_limit) << at_limit.body;

        // The 128th opening bracket is where the reader stops.
        const std::string deep = with_depth(128);
        std::size_t opener = 0;
        // The increment still runs after the 128th level opens, so `opener` ends one past that
        // bracket's offset, which is its column counted from 1. Closers are subtracted because an
        // earlier "messages":[] opens and shuts a level of its own. Quotes need no care, as no
        // string in these bodies contains a bracket.
        for (std::size_t depth = 0; depth < 128; ++opener) {
            if (deep[opener] == '[' || deep[opener] == '{') ++depth;
            if (deep[opener] == ']' || deep[opener] == '}') --depth;
        }
        const Reply past_limit = gateway.send(gateway.chat(deep));
        EXPECT_EQ(past_limit.status, 400);
        EXPECT_THAT(past_limit.body,
                    StartsWith("Failed to parse the request body as JSON: " + place.path));
        // Together with the check of the beginning, this leaves only the middle of the long path
        // unchecked.
        EXPECT_THAT(past_limit.body, EndsWith(": recursion limit exceeded at line 1 column " +
                                              std::to_string(opener)));
    }
    // Far deeper still: refused the same way, without exhausting the server's stack.
    const std::string abyss =
        R"({"model":"chat-m","messages":[],"tool_choice":)" + std::string(1'000'000, '[');
    // At about 1 MB the body stays below the 2 MiB body limit, so it gets to the JSON reader
    // instead of earning a 413. Its brackets are never closed, yet the depth error is expected, as
    // the reader stops long before the end of the input.
    const Reply refused = gateway.send(gateway.chat(abyss));
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("recursion limit exceeded"));
    // A fresh request shows that the server process outlived the deep body.
    EXPECT_EQ(gateway.send(get("/health")).status, 200);
}

}  // namespace
}  // namespace trevalo::e2e

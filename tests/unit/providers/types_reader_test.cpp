/*
 * Pins how JSON becomes the chat request types and how those are written for the upstream. Refusal
 * tables go through expect_refusals, which compares the whole error text and whether it is a data
 * or a syntax error. Accepted bodies are decoded, encoded again and decoded once more, so reader
 * and writer have to agree. The remaining tests cover the same shapes when they come from an
 * upstream answer or from a JSON value that is already parsed. Error texts are compared to the
 * letter, so a new wording, path or column breaks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.hpp"
#include "providers/messages.hpp"
#include "providers/responses.hpp"

namespace trevalo::providers {
namespace {

// One body that must be refused. `text` is the complete error: the path to the member if there is
// one, the reason, then line and column.
struct Refusal {
    std::string body;
    std::string text;
    bool data;  // 422 when true, 400 when false
};

// Decodes each body as a ChatRequest. A body that is accepted by mistake ends this function
// through ASSERT, so the cases after it are not run; a wrong text or kind is only noted and the
// loop continues.
void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        // The trace is cut to 160 characters because one body in the syntax table is more than two
        // million characters long.
        SCOPED_TRACE(c.body.substr(0, 160));
        auto request = json::decode<ChatRequest>(c.body);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().to_string(), c.text);
        EXPECT_EQ(request.error().is_data(), c.data);
    }
}

// A body whose first message is {"role":"user","content":<content>}; the content starts in
// column 51.
std::string with_content(std::string_view content) {
    // The text before the content is 50 characters long, so content of n characters ends in column
    // 50 + n. Changing this prefix shifts the expected columns in the tests that use it.
    return R"({"model":"m","messages":[{"role":"user","content":)" + std::string(content) + "}]}";
}

TEST(ChatRequestReader, RefusesTheRequestShapeWithPathAndPosition) {
    // A missing or repeated key of the request itself has no path, while a bad value is prefixed
    // with its key. The limit of `max_tokens` is that of 32 unsigned bits: 4294967296 is 2^32 and
    // one too many, and the largest value that fits, 4294967295, is among the accepted bodies
    // further down. The value starts in column 41, so its ten digits end in column 50.
    expect_refusals({
        {R"("x")",
         R"(invalid type: string "x", expected struct OpenAIChatRequest at line 1 column 3)", true},
        {"{}", "missing field `model` at line 1 column 2", true},
        {R"({"model":"m"})", "missing field `messages` at line 1 column 13", true},
        {R"({"model":"m","model":"n","messages":[]})",
         "duplicate field `model` at line 1 column 20", true},
        {R"({"model":"m","messages":[],"max_tokens":-1})",
         "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42", true},
        {R"({"model":"m","messages":[],"max_tokens":1.5})",
         "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 43", true},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})",
         "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50", true},
        {R"({"model":"m","messages":[],"temperature":"hot"})",
         R"(temperature: invalid type: string "hot", expected f32 at line 1 column 46)", true},
        {R"({"model":"m","messages":[],"stream":1})",
         "stream: invalid type: integer `1`, expected a boolean at line 1 column 37", true},
        {R"({"model":"m","messages":[],"stop":"x"})",
         R"(stop: invalid type: string "x", expected a sequence at line 1 column 37)", true},
        {R"({"model":"m","messages":[],"stop":[1]})",
         "stop[0]: invalid type: integer `1`, expected a string at line 1 column 36", true},
    });
}

TEST(ChatRequestReader, RefusesMessagesWithPathAndPosition) {
    expect_refusals({
        {R"({"model":"m","messages":{}})",
         "messages: invalid type: map, expected a sequence at line 1 column 25", true},
        {R"({"model":"m","messages":null})",
         "messages: invalid type: null, expected a sequence at line 1 column 28", true},
        {R"({"model":"m","messages":[5]})",
         "messages[0]: invalid type: integer `5`, expected struct Message at line 1 column 26",
         true},
        {R"({"model":"m","messages":[["user","hi"]]})",
         "messages[0]: invalid length 2, expected struct Message with 5 elements at line 1 column "
         "38",
         true},
        {R"({"model":"m","messages":[["user","hi",null,null,null,null]]})",
         "messages[0]: trailing characters at line 1 column 54", true},
        {R"({"model":"m","messages":[{"content":"hi"}]})",
         "messages[0]: missing field `role` at line 1 column 41", true},
        {R"({"model":"m","messages":[{"role":"user","role":"tool"}]})",
         "messages[0]: duplicate field `role` at line 1 column 46", true},
        {R"({"model":"m","messages":[{"role":"user"},{"role":"System"}]})",
         "messages[1].role: unknown variant `System`, expected one of `system`, `user`, "
         "`assistant`, `tool` at line 1 column 57",
         true},
        {R"({"model":"m","messages":[{"role":5}]})",
         "messages[0].role: expected value at line 1 column 34", true},
        {R"({"model":"m","messages":[{"role":null}]})",
         "messages[0].role: expected value at line 1 column 37", true},
        {R"({"model":"m","messages":[{"role":{"user":1}}]})",
         "messages[0].role: invalid type: integer `1`, expected unit variant at line 1 column 42",
         true},
        {R"({"model":"m","messages":[{"role":{"user":null,"tool":null}}]})",
         "messages[0].role: expected value at line 1 column 52", true},
        {R"({"model":"m","messages":[{"role":"user","name":5}]})",
         "messages[0].name: invalid type: integer `5`, expected a string at line 1 column 48",
         true},
        {R"({"model":"m","messages":[{"role":"tool","tool_call_id":[]}]})",
         "messages[0].tool_call_id: invalid type: sequence, expected a string at line 1 column 56",
         true},
        {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"bot\"}\n  ]\n}",
         "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, `assistant`, "
         "`tool` at line 4 column 18",
         true},
    });
}

TEST(ChatRequestReader, RefusesContentOfAnyOtherFormWithoutItsCause) {
    // Content is tried against several forms, and when none fits the reasons of the single
    // attempts are dropped. Just this general text remains, with the path stopping at `content`.
    const std::string mismatch =
        "messages[0].content: data did not match any variant of untagged enum MessageContent at "
        "line 1 column ";
    struct Case {
        std::string content;
        std::size_t end_column;
    };
    // The column is where the whole content ends, not where the fault lies. `[{"text":"hi"}]` has
    // 15 characters, so it is 50 + 15 = 65. A repeated key inside a part is a mismatch as well,
    // and so is a number as `type` when it names no form: 2 is refused here, while 0 and 1 are
    // accepted in the test of valid bodies.
    const Case cases[] = {
        {"5", 51},
        {"true", 54},
        {R"({"type":"text","text":"hi"})", 77},
        {R"([{"text":"hi"}])", 65},
        {R"([{"type":"video"}])", 68},
        {R"([{"type":"text"}])", 67},
        {R"([{"type":"image_url","image_url":{}}])", 87},
        {R"([{"type":"text","text":"a"},7])", 80},
        {R"([{"type":"text","type":"text","text":"a"}])", 92},
        {R"([{"type":2,"text":"a"}])", 73},
        {R"([{"type":"text","text":"a","text":"b"}])", 89},
        {"[[]]", 54},
    };
    std::vector<Refusal> refusals;
    for (const auto& c : cases) {
        // All of these are data errors, because the content is valid JSON that merely has the
        // wrong form.
        refusals.push_back(
            {with_content(c.content), mismatch + std::to_string(c.end_column), true});
    }
    expect_refusals(refusals);
}

TEST(ChatRequestReader, RefusesMalformedBodiesAsSyntax) {
    // Broken JSON is reported as syntax, not as data, and may still carry the path reached so far.
    // Nesting is limited even under the unknown key `x`: its brackets start in column 32, so
    // column 158 is the 127th of them, and with the enclosing object that makes 128 levels. The
    // reader therefore gives up early instead of descending through two million brackets.
    expect_refusals({
        {"", "EOF while parsing a value at line 1 column 0", false},
        {R"({"model":"m")", "EOF while parsing an object at line 1 column 12", false},
        {R"({"model":"m","messages":[]} x)", "trailing characters at line 1 column 29", false},
        {R"({"model":"m","messages":[{"role":"user","content":"a}]})",
         "messages[0].content: EOF while parsing a string at line 1 column 55", false},
        // Malformed text inside content wins over a content that matches no form.
        {with_content(R"([{"type":"video"},])"),
         "messages[0].content: trailing comma at line 1 column 69", false},
        {R"({"model":"m","messages":[],"x":)" + std::string(2 * 1024 * 1024, '['),
         "x: recursion limit exceeded at line 1 column 158", false},
    });
}

TEST(ChatRequestReader, RefusesToolsAndToolCallsWithPath) {
    // The path goes down to the innermost object that was being read: a missing `name` is reported
    // at `tools[0].function`, a name of the wrong type at `tools[1].function.name`. The array form
    // has a fixed length here too: a tool takes two elements, so the third is refused where it
    // starts, in column 62, and a tool call takes three. `arguments` has to be a string that
    // contains JSON; an object in its place is refused.
    expect_refusals({
        {R"({"model":"m","messages":[],"tools":{}})",
         "tools: invalid type: map, expected a sequence at line 1 column 36", true},
        {R"({"model":"m","messages":[],"tools":[1]})",
         "tools[0]: invalid type: integer `1`, expected struct Tool at line 1 column 37", true},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})",
         "tools[0].function: missing field `name` at line 1 column 85", true},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},)"
         R"({"type":"function","function":{"name":5}}]})",
         "tools[1].function.name: invalid type: integer `5`, expected a string at line 1 column "
         "119",
         true},
        {R"({"model":"m","messages":[],"tools":[["function",{"name":"f"},null]]})",
         "tools[0]: trailing characters at line 1 column 62", true},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[["id","function"]]}]})",
         "messages[0].tool_calls[0]: invalid length 2, expected struct ToolCall with 3 elements at "
         "line 1 column 76",
         true},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f",)"
         R"("arguments":"{}"}}]}]})",
         "messages[0].tool_calls[0]: missing field `id` at line 1 column 101", true},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"1","type":"f",)"
         R"("function":{"name":"f","name":"g","arguments":""}}]}]})",
         "messages[0].tool_calls[0].function: duplicate field `name` at line 1 column 109", true},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"1","type":"f",)"
         R"("function":{"name":"f","arguments":{}}}]}]})",
         "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at "
         "line 1 column 116",
         true},
    });
}

TEST(ChatRequestReader, AcceptsBodiesAndWritesThemUpstream) {
    // `upstream` is the exact text the writer must produce, not merely an equivalent one.
    struct Case {
        std::string body;
        std::string upstream;
    };
    // Declared members are written in a fixed order whatever the order of the input, so `stream`
    // and `stop` come before the penalties in the second case. Float members turn 1 into 1.0 but
    // keep 0.7 short. `tool_choice` is kept as free JSON: its objects come out with sorted keys,
    // and of the two values for `b` the last one, 3, stays. In content parts `type` may be the
    // index of the form, 0 for text and 1 for an image, and a part may be an array. A missing
    // `detail` is left out.
    const Case cases[] = {
        // Unknown keys are dropped; null optionals are absent.
        {R"({"model":"m","messages":[],"unknown":{"a":[1]},"stream":null,"tool_choice":null,)"
         R"("tools":null,"user":null})",
         R"({"model":"m","messages":[]})"},
        {R"({"model":"m","messages":[],"temperature":1,"top_p":0.7,"max_tokens":4294967295,)"
         R"("presence_penalty":-2,"frequency_penalty":1e-7,"stream":false,"stop":["a","\n"],"user":"u"})",
         R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.7,"max_tokens":4294967295,)"
         R"("stream":false,"stop":["a","\n"],"presence_penalty":-2.0,"frequency_penalty":1e-7,"user":"u"})"},
        {R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}},"model":"m"})",
         R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
        {R"({"model":"m","messages":[],"tool_choice":"auto"})",
         R"({"model":"m","messages":[],"tool_choice":"auto"})"},
        {R"({"model":"m","messages":[],"tool_choice":[1,2.50,{"b":1,"a":2,"b":3}]})",
         R"({"model":"m","messages":[],"tool_choice":[1,2.5,{"a":2,"b":3}]})"},
        // Messages: the array form, the object form of a role, every content form.
        {R"({"model":"m","messages":[["system","be brief",null,null,null],)"
         R"({"role":{"assistant":null},"content":null,"extra":1},{"role":"user","content":""},)"
         R"({"role":"user","content":[]},{"role":"tool","content":"r","tool_call_id":"c","name":"n"}]})",
         R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"assistant"},)"
         R"({"role":"user","content":""},{"role":"user","content":[]},)"
         R"({"role":"tool","content":"r","name":"n","tool_call_id":"c"}]})"},
        {with_content(
             R"([{"type":0,"text":"a"},{"image_url":{"url":"u","x":1},"type":1},)"
             R"(["text","b"],[1,{"url":"v","detail":"low"}],{"type":"text","text":"c","y":2}])"),
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
         R"({"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"},)"
         R"({"type":"image_url","image_url":{"url":"v","detail":"low"}},{"type":"text","text":"c"}]}]})"},
        // Tools: members beside the declared ones are dropped, parameters sorted at every depth.
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
         R"("description":null,"parameters":null,"strict":true}},{"type":"x","function":{"name":"g",)"
         R"("description":"d","parameters":{"type":"object","properties":{"b":{"type":"string"},)"
         R"("a":{"type":"integer"}},"required":["a"]}}}]})",
         R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}},)"
         R"({"type":"x","function":{"name":"g","description":"d","parameters":{"properties":)"
         R"({"a":{"type":"integer"},"b":{"type":"string"}},"required":["a"],"type":"object"}}}]})"},
        // Tool calls: the array form; arguments stay text; an empty list stays a list.
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[["c1","function",)"
         R"({"name":"f","arguments":"{}"}]]},{"role":"assistant","tool_calls":[]},)"
         R"({"role":"assistant","tool_calls":null}]})",
         R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
         R"("function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","tool_calls":[]},)"
         R"({"role":"assistant"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 160));
        auto request = json::decode<ChatRequest>(c.body);
        // Ends the test at the first body that is refused, because the lines below read the value.
        ASSERT_TRUE(request.has_value()) << request.error().to_string();
        std::string upstream = json::encode(*request);
        EXPECT_EQ(upstream, c.upstream);
        // What the writer produced reads back as the same request.
        auto again = json::decode<ChatRequest>(upstream);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        // Compares values, not text, so a float written too short or an empty list written as
        // absent would show up here.
        EXPECT_EQ(*again, *request);
    }
}

// Messages in upstream answers are read as ApiMessage, and into_message makes the common Message
// from it. A `name` or `tool_call_id` sent by the upstream is lost on the way, even when it holds
// a string.
TEST(UpstreamMessageReader, ReadsRoleContentAndToolCallsOnly) {
    auto message = json::decode<ApiMessage>(
        R"({"role":"assistant","content":null,"name":"n","tool_call_id":"t","refusal":null,)"
        R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]})");
    ASSERT_TRUE(message.has_value()) << message.error().to_string();
    Message converted = std::move(*message).into_message();
    EXPECT_EQ(converted.role, Role::Assistant);
    EXPECT_FALSE(converted.content.has_value());
    EXPECT_FALSE(converted.name.has_value());
    EXPECT_FALSE(converted.tool_call_id.has_value());
    ASSERT_TRUE(converted.tool_calls.has_value());
    // The escaped quotes are resolved once by the JSON string itself. The result is the arguments'
    // own text and is not parsed any further.
    EXPECT_EQ(converted.tool_calls->at(0).function.arguments, R"({"a":1})");

    // Upstream failures are reported without a path.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"role":"bot"})",
         "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 "
         "column 13"},
        {R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f",)"
         R"("arguments":"{}"}}]})",
         "missing field `id` at line 1 column 94"},
        {R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f",)"
         R"("arguments":{}}}]})",
         "invalid type: map, expected a string at line 1 column 98"},
        {R"({"content":"x"})", "missing field `role` at line 1 column 15"},
    };
    for (const auto& [body, text] : refusals) {
        SCOPED_TRACE(body);
        auto refused = json::decode<ApiMessage>(body);
        ASSERT_FALSE(refused.has_value());
        // without_path leaves out the leading member path but keeps line and column. For the first
        // body `"bot"` fills columns 9 to 13, so the position is column 13.
        EXPECT_EQ(refused.error().without_path(), text);
    }
}

// The total of 4 differs from the sum 1 + 2 on purpose: it shows that the number is taken from the
// body and not computed.
TEST(UsageReader, RequiresAllThreeCounts) {
    auto usage = json::decode<Usage>(
        R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":4,"cached":{"x":1}})");
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage, (Usage{1, 2, 4}));
    auto missing = json::decode<Usage>(R"({"prompt_tokens":1,"completion_tokens":2})");
    ASSERT_FALSE(missing.has_value());
    // `message` is the bare reason; the position is not part of it. A missing total is an error
    // and is not worked out from the other two counts.
    EXPECT_EQ(missing.error().message, "missing field `total_tokens`");
}

TEST(ToolListReader, ReadsFromParsedParameters) {
    auto params = json::parse(R"({"tools":[{"type":"function","function":{"name":"f",)"
                              R"("parameters":{"b":1,"a":[]}}}]})");
    ASSERT_TRUE(params.has_value());
    // Reads from a JSON value that is already parsed, through the same Tool type as the chat
    // request, so tools from either source meet the same rules.
    auto tools = json::decode_value<std::vector<Tool>>(params->at("tools"));
    ASSERT_TRUE(tools.has_value()) << tools.error().to_string();
    ASSERT_EQ(tools->size(), 1U);
    // The keys come out sorted, `a` before `b`, although the input has them the other way round.
    EXPECT_EQ(json::to_text(*tools->at(0).function.parameters), R"({"a":[],"b":1})");

    // The first two reasons match the ones for a wrong list in a chat request. The nested braces
    // in the last value build an array with one object, `[{"type":"function"}]`, so the list is
    // accepted and its element fails for want of `function`.
    const std::pair<nlohmann::json, std::string> refusals[] = {
        {nlohmann::json::object(), "invalid type: map, expected a sequence"},
        {nlohmann::json(nullptr), "invalid type: null, expected a sequence"},
        {nlohmann::json::array({{{"type", "function"}}}), "missing field `function`"},
    };
    for (const auto& [value, message] : refusals) {
        auto refused = json::decode_value<std::vector<Tool>>(value);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, message);
    }
}

}  // namespace
}  // namespace trevalo::providers

/*
 * Pins the JSON text of chat requests, messages and tool call deltas byte for byte, along with
 * role names, error wording and the behaviour of a provider used through its interface. The writer
 * checks go through written() or json::encode and compare whole strings, so key order and number
 * format count. Message cases are also decoded again and compared with their source, which ties
 * the reader to the writer. The last test drives coroutines to their end with run() and then looks
 * at the plain results.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/value.hpp"
#include "providers/provider.hpp"
#include "providers/types.hpp"
#include "support/fake_provider.hpp"
#include "support/run.hpp"

namespace trevalo::providers {
namespace {

// Accepts any type with a serialize member that takes a json::Writer. The writer is bound to out,
// which is declared first and so outlives it.
template <class T>
std::string written(const T& value) {
    std::string out;
    json::Writer writer(out);
    value.serialize(writer);
    return out;
}

// The arguments are a string that holds JSON, not a JSON object, so the writer must escape them:
// {"q":"x"} comes out as "{\"q\":\"x\"}".
ToolCall tool_call(std::string id) {
    return {std::move(id), "function", {"lookup", R"({"q":"x"})"}};
}

TEST(ChatBodyWriter, WritesEveryFieldInDeclaredOrder) {
    ChatRequest request;
    request.model = "gpt";
    request.messages = {{Role::User, MessageContent{"hi \"there\"\n"}, {}, {}, {}}};
    // 0.7f widened to double is about 0.699999988, so the expected 0.7 requires the shortest text
    // for a float, not for its double value.
    request.temperature = 0.7f;
    request.top_p = 1.0f;
    // The largest unsigned 32-bit value; a signed 32-bit conversion on the way out would show up
    // as -1.
    request.max_tokens = 4294967295U;
    request.stream = true;
    // The parameters are given as b, then a, but expected as a, then b, because nlohmann::json
    // keeps object keys sorted. Declared order applies to the struct fields only.
    request.tools = std::vector<Tool>{{"function", {"f", "d", nlohmann::json{{"b", 1}, {"a", 2}}}}};
    request.tool_choice = "auto";
    request.stop = std::vector<std::string>{"x"};
    // A held zero is still a value, so the key must appear as 0.0 and not be dropped as if it were
    // unset.
    request.presence_penalty = 0.0f;
    request.frequency_penalty = -1.5f;
    request.user = "u\xc3\xa9";
    EXPECT_EQ(written(request),
              R"({"model":"gpt","messages":[{"role":"user","content":"hi \"there\"\n"}],)"
              R"("temperature":0.7,"top_p":1.0,"max_tokens":4294967295,"stream":true,)"
              R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
              R"("parameters":{"a":2,"b":1}}}],"tool_choice":"auto","stop":["x"],)"
              R"("presence_penalty":0.0,"frequency_penalty":-1.5,"user":"u)"
              "\xc3\xa9\"}");
}

TEST(ChatBodyWriter, WritesNonFiniteAsNullAndKeepsAHeldNull) {
    ChatRequest request{.model = "m"};
    // JSON has no infinity or NaN. The optional is set, so its key stays and only the value
    // becomes null.
    request.temperature = std::numeric_limits<float>::infinity();
    request.top_p = std::numeric_limits<float>::quiet_NaN();
    // An optional holding a JSON null differs from an empty optional: this one writes
    // "tool_choice":null, while the unset max_tokens leaves no key at all.
    request.tool_choice = nlohmann::json(nullptr);
    request.stream = false;
    EXPECT_EQ(json::encode(request),
              R"({"model":"m","messages":[],"temperature":null,"top_p":null,"stream":false,)"
              R"("tool_choice":null})");
}

TEST(MessageWriter, WritesPresentFieldsOnly) {
    struct Case {
        Message message;
        std::string text;
    };
    // Fields go by position: role, content, name, tool calls, tool call id. An empty {} leaves an
    // optional unset and its key out, whereas MessageContent{""} and std::vector<ToolCall>{} are
    // present but empty and give "" and [].
    const Case cases[] = {
        {{Role::Assistant, {}, {}, std::vector<ToolCall>{tool_call("c1")}, {}},
         R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
         R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]})"},
        {{Role::Assistant, MessageContent{""}, {}, std::vector<ToolCall>{}, {}},
         R"({"role":"assistant","content":"","tool_calls":[]})"},
        {{Role::Tool, MessageContent{"42"}, "calc", {}, "c1"},
         R"({"role":"tool","content":"42","name":"calc","tool_call_id":"c1"})"},
        {{Role::System, MessageContent{MessageContent::Parts{}}, {}, {}, {}},
         R"({"role":"system","content":[]})"},
        {{Role::User,
          MessageContent{MessageContent::Parts{
              {ContentPart::Text{"look"}},
              {ContentPart::ImageUrl{{"https://x/y.png", {}}}},
              {ContentPart::ImageUrl{{"data:,", "high"}}},
          }},
          {},
          {},
          {}},
         R"({"role":"user","content":[{"type":"text","text":"look"},)"
         R"({"type":"image_url","image_url":{"url":"https://x/y.png"}},)"
         R"({"type":"image_url","image_url":{"url":"data:,","detail":"high"}}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.message), c.text);
        // Decoding must restore the difference between absent and empty too: "tool_calls":[] has
        // to come back as a held empty vector, or the comparison fails.
        auto back = json::decode<Message>(c.text);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, c.message);
    }
    EXPECT_EQ(written(ContentPart{ContentPart::Text{"t"}}), R"({"type":"text","text":"t"})");
    EXPECT_EQ(
        written(tool_call("c2")),
        R"({"id":"c2","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}})");
}

TEST(ToolCallDeltaWriter, LeavesAbsentPartsOut) {
    // The index is written even when it is 0, and 4294967296 needs more than 32 bits. A held but
    // empty function gives {}, an unset one gives no key. The arguments may be a fragment such as
    // {"a, which is not valid JSON by itself and is carried as plain string text.
    const std::pair<ToolCallDelta, std::string> cases[] = {
        {{.index = 0}, R"({"index":0})"},
        {{.index = 1, .function = FunctionCallDelta{}}, R"({"index":1,"function":{}})"},
        {{.index = 4294967296ULL, .id = "c", .function = FunctionCallDelta{"f", R"({"a)"}},
         R"({"index":4294967296,"id":"c","function":{"name":"f","arguments":"{\"a"}})"},
        {{.index = 2, .function = FunctionCallDelta{{}, ""}},
         R"({"index":2,"function":{"arguments":""}})"},
        {{.index = 0, .id = "call_1", .type = "function", .function = FunctionCallDelta{"f", ""}},
         R"({"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}})"},
        {{.index = 3, .type = "function"}, R"({"index":3,"type":"function"})"},
    };
    for (const auto& [delta, text] : cases) EXPECT_EQ(written(delta), text);
}

TEST(ChatRequestClone, SharesNothingWithItsSource) {
    ChatRequest source{.model = "m"};
    source.messages = {
        {Role::User, MessageContent{"a"}, {}, std::vector<ToolCall>{tool_call("1")}, {}}};
    // The inner {1, 2} becomes an array, while the pair that starts with a string makes the outer
    // braces an object: {"k":[1,2]}.
    source.tools = std::vector<Tool>{{"function", {"f", {}, nlohmann::json{{"k", {1, 2}}}}}};
    ChatRequest copy = source.clone();
    // The edits reach one level deeper each time: a direct field, text inside a message, a call
    // inside that message's vector, and an array inside a tool's JSON tree. Storage shared at one
    // of these levels would change the source as well.
    copy.model = "n";
    std::get<std::string>(copy.messages[0].content->value) = "b";
    copy.messages[0].tool_calls->at(0).function.arguments = "{}";
    (*copy.tools)[0].function.parameters->at("k").push_back(3);
    EXPECT_EQ(source.model, "m");
    EXPECT_EQ(std::get<std::string>(source.messages[0].content->value), "a");
    EXPECT_EQ(source.messages[0].tool_calls->at(0).function.arguments, R"({"q":"x"})");
    EXPECT_EQ(json::to_text(*(*source.tools)[0].function.parameters), R"({"k":[1,2]})");
}

TEST(RoleNames, JsonTextAndDisplayName) {
    const std::tuple<Role, std::string_view, std::string_view> cases[] = {
        {Role::System, "system", "System"},
        {Role::User, "user", "User"},
        {Role::Assistant, "assistant", "Assistant"},
        {Role::Tool, "tool", "Tool"},
    };
    for (const auto& [role, text, display] : cases) {
        // This lower-case form is the one expected under "role" in the message texts above.
        EXPECT_EQ(json_text(role), text);
        EXPECT_EQ(display_name(role), display);
    }
}

TEST(ProviderErrorDisplay, PrefixesEachKind) {
    // A lone brace ends inside an open object, so the decode must fail and error() may be read. It
    // supplies a real decoder message with its position.
    auto json_error = json::decode<Usage>("{").error();
    const std::tuple<ProviderError, ProviderError::Kind, std::string> cases[] = {
        {ProviderError::Api{"HTTP 401 Unauthorized: {\"error\":1}"}, ProviderError::Kind::Api,
         "API error: HTTP 401 Unauthorized: {\"error\":1}"},
        {ProviderError::RateLimited{"slow"}, ProviderError::Kind::RateLimited,
         "Rate limited: slow"},
        {ProviderError::Authentication{"bad key"}, ProviderError::Kind::Authentication,
         "Authentication error: bad key"},
        {ProviderError::ModelNotFound{"Model 'x' not found"}, ProviderError::Kind::ModelNotFound,
         "Model not found: Model 'x' not found"},
        {ProviderError::Request{"timed out"}, ProviderError::Kind::Request,
         "Request error: timed out"},
        {ProviderError::Serialization{json_error}, ProviderError::Kind::Serialization,
         "Serialization error: EOF while parsing an object at line 1 column 1"},
        {ProviderError::Other{"No embedding provider available"}, ProviderError::Kind::Other,
         "Other error: No embedding provider available"},
    };
    for (const auto& [error, kind, text] : cases) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.to_string(), text);
    }
}

// A provider that answers from memory, to show the interface is usable as declared.
std::shared_ptr<const Provider> echo_provider() {
    return std::make_shared<const trevalo::testing::FakeProvider>(
        "echo-0",
        trevalo::testing::Script{
            .chat = [](const ChatRequest& request) -> std::expected<ChatResponse, ProviderError> {
                // An empty model name selects the failure path, which a default ChatRequest
                // triggers.
                if (request.model.empty()) {
                    return std::unexpected(ProviderError::ModelNotFound{"none"});
                }
                return ChatResponse{.id = "r", .model = request.model};
            },
            .chat_stream =
                [](const ChatRequest& request) {
                    return trevalo::testing::Chunks{{.id = "s", .content = request.model},
                                                    {.id = "s", .done = true}};
                },
        });
}

TEST(ProviderInterface, ServesAnswersAndChunkChannels) {
    const auto provider = echo_provider();
    const auto answer = trevalo::testing::run(provider->chat(ChatRequest{.model = "m"}));
    const auto refused = trevalo::testing::run(provider->chat(ChatRequest{}));
    // The coroutine reaches provider through a temporary closure, so run() has to finish it before
    // this statement ends.
    const auto chunks =
        trevalo::testing::run([&]() -> boost::asio::awaitable<std::vector<ChatResponseChunk>> {
            // g++ 12 destroys a braced temporary inside a co_await expression twice, so the
            // request is a named variable.
            ChatRequest request{.model = "m"};
            auto receiver = co_await provider->chat_stream(std::move(request));
            // The loop stops when receive() yields an empty result, not at the chunk marked done;
            // that chunk is stored as well, which makes two.
            std::vector<ChatResponseChunk> received;
            while (auto chunk = co_await receiver->receive()) received.push_back(std::move(*chunk));
            co_return received;
        }());
    EXPECT_EQ(answer->model, "m");
    EXPECT_EQ(refused.error().to_string(), "Model not found: none");
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0].content, "m");
    EXPECT_TRUE(chunks[1].done);
}

}  // namespace
}  // namespace trevalo::providers

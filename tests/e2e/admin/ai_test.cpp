// The model request methods through the binary and the fake upstream: the parameter checks, the
// request bytes that reach the upstream, the result shapes, and that none of them writes an
// operation record or moves a counter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"
#include "fake_upstream/multipart.hpp"
#include "text/base64.hpp"

namespace trevalo::e2e::admin {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cheapest model is chat-m, so "auto" picks it.
constexpr const char* kAiModels = R"(models:
  chat-m:
    display_name: Chat
    backends:
      - {provider: openai, model_id: "gpt+chunks-3", priority: 1, input_cost: 0.15, output_cost: 0.6}
  chat-tools:
    display_name: Tools
    backends:
      - {provider: openai, model_id: "gpt+tools+no-usage", priority: 1, input_cost: 5, output_cost: 5}
  chat-down:
    display_name: Down
    backends:
      - {provider: openai, model_id: "gpt+fail-503", priority: 1, input_cost: 5, output_cost: 5}
  chat-silent:
    display_name: Silent
    backends:
      - {provider: openai, model_id: "gpt+hang", priority: 1, input_cost: 5, output_cost: 5}
  speech:
    display_name: Speech
    capabilities: [tts]
    backends:
      - {provider: openai, model_id: "voice+chunks-4", priority: 1, input_cost: 1, output_cost: 1}
  speech-cut:
    display_name: Speech cut off
    capabilities: [tts]
    backends:
      - {provider: openai, model_id: "voice+chunks-4+cut-after-2", priority: 1, input_cost: 1, output_cost: 1}
  speech-silent:
    display_name: Speech, first backend silent
    capabilities: [tts]
    backends:
      - {provider: openai, model_id: "voice+hang", priority: 1, input_cost: 1, output_cost: 1}
      - {provider: openai, model_id: "voice", priority: 2, input_cost: 1, output_cost: 1}
  whisper:
    display_name: Whisper
    capabilities: [stt]
    backends:
      - {provider: openai, model_id: "whisper-up", priority: 1, input_cost: 1, output_cost: 1}
  embed:
    display_name: Embed
    capabilities: [embedding]
    backends:
      - {provider: openai, model_id: "embed-up", priority: 1, input_cost: 1, output_cost: 1}
  embed-down:
    display_name: Embed down
    capabilities: [embedding]
    backends:
      - {provider: openai, model_id: "embed+fail-500", priority: 1, input_cost: 1, output_cost: 1}
)";

// A 32-bit value of an answer as a result writes it: widened exactly, not rounded to its text.
double widened(float value) {
    // For example, 0.005f widens to about 0.00499999988824, which is not the double 0.005. The
    // JSON comparison is exact, so an expected value written as 0.005 would not match.
    return static_cast<double>(value);
}

// A gateway with the fake upstream as api.openai.com, and what the admin API reports of the
// operation log and the counters when it starts; every test checks at its end that no call
// changed either.
class AiMethods : public ::testing::Test {
  protected:
    // Runs after the test body while gateway_ is still alive, since members are destroyed later. A
    // test that causes counted or logged traffic itself has to refresh metrics_ and logs_ before
    // it ends, or these comparisons fail.
    void TearDown() override {
        EXPECT_EQ(gateway_.result("metrics.get"), metrics_);
        EXPECT_EQ(gateway_.result("logs.get"), logs_);
    }

    // Dereferences the fake without a check: AdminGateway leaves that pointer null unless its
    // options set upstream, as this fixture does.
    fake_upstream::RequestLog& upstream() const { return gateway_.upstream()->log(); }

    // The last request the upstream received.
    fake_upstream::RecordedRequest last_request() const {
        // Held as a local copy, so the record handed back does not depend on the log staying
        // unchanged.
        const auto requests = upstream().requests();
        EXPECT_FALSE(requests.empty());
        // EXPECT_FALSE records a failure but does not return, so the empty case is handled again
        // here; back() on an empty vector would be undefined.
        return requests.empty() ? fake_upstream::RecordedRequest{} : requests.back();
    }

    // The message of a call that must fail as an internal error.
    std::string internal_error(const std::string& method, const json& params) const {
        // This is the member error_of below, which makes the call itself. It hides the namespace
        // function of the same name, which takes a finished reply.
        const json failure = error_of(method, params);
        // An error object without a code reads as 0 and so fails here too.
        EXPECT_EQ(failure.value("code", 0), -32603) << failure;
        return failure.value("message", "");
    }

    // The error of a call that must fail.
    json error_of(const std::string& method, const json& params) const {
        // call() already expects HTTP status 200, so a refused call has to arrive as a JSON-RPC
        // error inside a normal reply.
        const json reply = gateway_.call(method, params);
        EXPECT_FALSE(reply.contains("result")) << method << " " << params << ": " << reply;
        return reply.value("error", json());
    }

    // Has to stay declared before metrics_ and logs_: members are initialized in declaration
    // order, and both of those call the server this one starts. Each test builds a new fixture, so
    // each has its own server, operation log and request log.
    AdminGateway gateway_{{.environment = {{"OPENAI_API_KEY", "sk-upstream-ai"}},
                           .models = kAiModels,
                           .upstream = true}};
    // The baseline is taken once the server is serving and before the test body runs.
    json metrics_ = gateway_.result("metrics.get");
    json logs_ = gateway_.result("logs.get");
};

// Where a call has several faults, the expected message shows which check comes first: an empty
// object sent to ai.chat lacks both model and messages, and the answer names model. Parameters
// given as an array are answered as if no model were named.
TEST_F(AiMethods, RefusedParamsNeverReachTheUpstream) {
    // Base64 of "hi". The malformed values below break one rule each: "abc" is not a multiple of
    // four long, '$' is symbol 36 at offset 2, and the newline is symbol 10 at offset 3. In "aGl="
    // the 'l' stands for 37, binary 100101, whose last two bits belong to no byte and have to be
    // zero.
    const json audio = "aGk=";
    const struct {
        std::string method;
        // A braced list of pairs that each start with a string becomes a JSON object. Empty values
        // are therefore spelled json::object() or json::array(), since a bare {} would be null.
        json params;
        std::string message;
    } cases[] = {
        {"ai.chat", json::object(), "'model' parameter required"},
        {"ai.chat", json::array({"chat-m", json::array()}), "'model' parameter required"},
        {"ai.chat", {{"model", 1}, {"messages", json::array()}}, "'model' parameter required"},
        {"ai.chat", {{"model", "chat-m"}}, "'messages' array required"},
        {"ai.chat",
         {{"model", "chat-m"}, {"messages", json::object()}},
         "'messages' array required"},
        {"ai.chat", {{"model", "chat-m"}, {"messages", nullptr}}, "'messages' array required"},
        {"ai.tts", {{"input", "hi"}, {"voice", "v"}}, "'model' parameter required"},
        {"ai.tts", {{"model", "speech"}, {"voice", "v"}}, "'input' parameter required"},
        {"ai.tts",
         {{"model", "speech"}, {"input", 1}, {"voice", "v"}},
         "'input' parameter required"},
        {"ai.tts", {{"model", "speech"}, {"input", "hi"}}, "'voice' parameter required"},
        {"ai.tts",
         {{"model", "speech"}, {"input", "hi"}, {"voice", nullptr}},
         "'voice' parameter required"},
        {"ai.transcribe", {{"audio_base64", audio}}, "'model' parameter required"},
        {"ai.transcribe", {{"model", "whisper"}}, "'audio_base64' parameter required"},
        {"ai.transcribe",
         {{"model", "whisper"}, {"audio_base64", json::array({audio})}},
         "'audio_base64' parameter required"},
        {"ai.transcribe",
         {{"model", "whisper"}, {"audio_base64", "abc"}},
         "Invalid base64: Invalid input length"},
        {"ai.transcribe",
         {{"model", "whisper"}, {"audio_base64", "ab$="}},
         "Invalid base64: Invalid symbol 36, offset 2."},
        {"ai.transcribe",
         {{"model", "whisper"}, {"audio_base64", "aGk\n"}},
         "Invalid base64: Invalid symbol 10, offset 3."},
        {"ai.transcribe",
         {{"model", "whisper"}, {"audio_base64", "aGl="}},  // "hi" with a non-zero unused bit
         "Invalid base64: Invalid last symbol 108, offset 2."},
        {"ai.embed", {{"input", "a"}}, "'model' parameter required"},
        {"ai.embed", {{"model", "embed"}}, "'input' must be a string or array of strings"},
        {"ai.embed",
         {{"model", "embed"}, {"input", 5}},
         "'input' must be a string or array of strings"},
        {"ai.embed",
         {{"model", "embed"}, {"input", nullptr}},
         "'input' must be a string or array of strings"},
    };
    for (const auto& c : cases) {
        // Compares the whole error object, so an added member such as "data" would fail as well as
        // a changed code or text.
        EXPECT_EQ(error_of(c.method, c.params), invalid_params(c.message))
            << c.method << " " << c.params;
    }
    // One check after the loop covers all the cases, because nothing in this test is meant to
    // reach the upstream.
    EXPECT_EQ(upstream().size(), 0u);
}

// Each case pins the upstream body byte for byte, so the order of fields counts, as does whether
// an unreadable value is left out or sent in another form.
TEST_F(AiMethods, ChatSendsWhatItsParamsSay) {
    // The "extra" member is there to be dropped: the expected body keeps just type and function.
    // Inside parameters, "properties" comes before "type" because nlohmann::json keeps object keys
    // sorted.
    const json tools = json::parse(R"([{"type":"function","extra":1,
        "function":{"name":"get_weather","parameters":{"type":"object","properties":{}}}}])");
    const struct {
        std::string name;
        json params;  // besides the model
        // In the first case a role that is not recognized, such as "System" or 5, becomes "user",
        // content that is not a string is left out, and an entry that is not an object still
        // yields a message with just a role. The caller's "stream": true is sent as false. Further
        // down, a null tool_choice is passed on as null while a null stop is dropped, and
        // 4294967396 is 2^32 + 100, so a count cut to 32 bits would show up as 100.
        std::string body;
    } cases[] = {
        {"every field",
         {{"messages", json::parse(R"([{"role":"system","content":"s"},
              {"role":"assistant","content":"a","name":"bot"},
              {"role":"tool","content":"t","tool_call_id":"c1"},
              {"role":"user","content":"u"}, {"role":"System","content":"x"},
              {"content":"no role"},
              {"role":5,"content":[{"type":"text","text":"part"}],"name":7,"tool_call_id":null},
              "not an object"])")},
          {"temperature", 0.5},
          {"top_p", 1},
          {"max_tokens", 100},
          {"stop", {"a", 1, "b"}},
          {"tools", tools},
          {"tool_choice", "auto"},
          {"stream", true},
          {"presence_penalty", 1},
          {"user", "someone"}},
         R"({"model":"gpt+chunks-3","messages":[{"role":"system","content":"s"},)"
         R"({"role":"assistant","content":"a","name":"bot"},)"
         R"({"role":"tool","content":"t","tool_call_id":"c1"},{"role":"user","content":"u"},)"
         R"({"role":"user","content":"x"},{"role":"user","content":"no role"},{"role":"user"},)"
         R"({"role":"user"}],"temperature":0.5,"top_p":1.0,"max_tokens":100,"stream":false,)"
         R"("tools":[{"type":"function","function":{"name":"get_weather",)"
         R"("parameters":{"properties":{},"type":"object"}}}],"tool_choice":"auto",)"
         R"("stop":["a","b"]})"},
        {"nothing optional readable",
         {{"messages", json::array()},
          {"temperature", "0.5"},
          {"top_p", nullptr},
          {"max_tokens", 100.0},
          {"stop", {1}},
          {"tools", "x"},
          {"tool_choice", nullptr}},
         R"({"model":"gpt+chunks-3","messages":[],"stream":false,"tool_choice":null,"stop":[]})"},
        {"counts that do not fit, tools that do not read",
         {{"messages", json::array()},
          {"max_tokens", -5},
          {"stop", nullptr},
          {"tools", json::parse(R"([{"type":"function"}])")}},
         R"({"model":"gpt+chunks-3","messages":[],"stream":false})"},
        {"largest count",
         {{"messages", json::array()}, {"max_tokens", 4294967295u}, {"tools", nullptr}},
         R"({"model":"gpt+chunks-3","messages":[],"max_tokens":4294967295,"stream":false})"},
        {"count beyond 32 bits",
         {{"messages", json::array()}, {"max_tokens", 4294967396u}},
         R"({"model":"gpt+chunks-3","messages":[],"stream":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the model is added to a copy.
        json params = c.params;
        params["model"] = "chat-m";
        // Taken for each case because the log keeps growing through the loop. The call returns
        // after the upstream has answered, so the count can be compared right away.
        const std::size_t before = upstream().size();
        EXPECT_TRUE(gateway_.call("ai.chat", params).contains("result"));
        // An ASSERT, because without a new request last_request() would return the one from the
        // previous case and the body check would mislead.
        ASSERT_EQ(upstream().size(), before + 1);
        const auto request = last_request();
        EXPECT_THAT(request.target, ::testing::EndsWith("/chat/completions"));
        EXPECT_EQ(request.body, c.body);
    }
}

TEST_F(AiMethods, ChatAnswersTheTextsTheUsageAndTheCostOfTheAnswer) {
    // Prompt 10 and completion 3 tokens, priced per million as the REST answer prices them.
    const double cost = 10 / 1'000'000.0 * 0.15 + 3 / 1'000'000.0 * 0.6;
    // The outer braces make this an array holding one message object; with one pair fewer it would
    // be the object itself.
    const json messages = {{{"role", "user"}, {"content", "hi"}}};
    // Both names reach the same backend, so the two answers differ just in original_model, which
    // repeats the name the caller sent and not the model that was picked.
    for (const std::string model : {"chat-m", "auto"}) {
        SCOPED_TRACE(model);
        // Not const, because the id is erased before the comparison.
        json result = gateway_.result("ai.chat", json{{"model", model}, {"messages", messages}});
        // Stops here if the result is not an object, since value() and erase() by key throw on
        // other JSON types.
        ASSERT_TRUE(result.is_object());
        // The expected object below cannot name the id's value, so its type is checked here and
        // the member is then removed.
        EXPECT_TRUE(result.value("id", json()).is_string());
        // The 24 characters are 9 for {"model":, 14 for the quoted id and 1 for the comma.
        // Including the comma means a longer model id would not match.
        EXPECT_EQ(last_request().body.substr(0, 24), R"({"model":"gpt+chunks-3",)");
        result.erase("id");
        const json expected = {
            {"choices",
             {{{"finish_reason", "stop"},
               {"index", 0},
               {"message", {{"content", "chunk1 chunk2 chunk3 "}, {"role", "assistant"}}}}}},
            {"content", "chunk1 chunk2 chunk3 "},
            {"finish_reason", "stop"},
            {"model", "gpt+chunks-3"},
            {"usage", {{"completion_tokens", 3}, {"prompt_tokens", 10}, {"total_tokens", 13}}},
            {"x_trevalo", {{"cost", cost}, {"original_model", model}, {"provider", "openai"}}},
        };
        // Doubles are compared exactly here. The cost is 0.0000015 for the prompt plus 0.0000018
        // for the completion, about 0.0000033, and an expected value computed in another order
        // could differ in its last bit.
        EXPECT_EQ(result, expected);
    }

    // A tool call without usage: no text, and nothing to price.
    const json tools =
        gateway_.result("ai.chat", json{{"model", "chat-tools"}, {"messages", messages}});
    EXPECT_EQ(tools.at("choices").at(0).at("message"),
              json::parse(R"({"content":null,"role":"assistant"})"));
    // at() throws if the member is missing, so this requires a content that is present and null,
    // not one left out.
    EXPECT_EQ(tools.at("content"), nullptr);
    EXPECT_EQ(tools.at("finish_reason"), "tool_calls");
    EXPECT_EQ(tools.at("usage"), nullptr);
    // The backend has a price of 5 both ways, so the zero comes from the missing usage and not
    // from a free model.
    EXPECT_EQ(tools.at("x_trevalo").at("cost"), 0.0);

    // Routing and upstream failures are internal errors with the provider error's text.
    const std::size_t before = upstream().size();
    EXPECT_THAT(internal_error("ai.chat", {{"model", "nope"}, {"messages", messages}}),
                StartsWith("Model not found: Model 'nope' is not configured."));
    // An unknown model is refused during routing, before a request goes out.
    EXPECT_EQ(upstream().size(), before);
    EXPECT_THAT(internal_error("ai.chat", {{"model", "chat-down"}, {"messages", messages}}),
                AllOf(StartsWith("API error: "), HasSubstr("503")));
    // Exactly one request: the model has a single backend, and its 503 is not tried again.
    EXPECT_EQ(upstream().size(), before + 1);
}

TEST_F(AiMethods, SpeechAnswersTheWholeAudioInBase64) {
    std::string audio;
    // The pattern repeats every 251 bytes, which does not divide 1,024: byte 1,024 is 20, not 0. A
    // block of that size that was lost or swapped would therefore change the audio. Values above
    // 127 also show that the bytes are not treated as text.
    for (int k = 0; k < 4 * 1024; ++k) audio.push_back(static_cast<char>(k % 251));
    const struct {
        json params;  // besides model, input and voice
        std::string body;
        // The format reported in the result. It is "mp3" when the caller gives none or one that is
        // not a string, although the upstream body then carries no response_format at all.
        std::string format;
    } cases[] = {
        {json::object(), R"({"model":"voice+chunks-4","input":"hello","voice":"alloy"})", "mp3"},
        {{{"response_format", "wav"}, {"speed", 1.5}},
         R"({"model":"voice+chunks-4","input":"hello","voice":"alloy","response_format":"wav",)"
         R"("speed":1.5})",
         "wav"},
        {{{"response_format", 1}, {"speed", "fast"}},
         R"({"model":"voice+chunks-4","input":"hello","voice":"alloy"})",
         "mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        json params = c.params;
        // Merges the three required parameters into the copy, so the table lists just what differs
        // between cases.
        params.update({{"model", "speech"}, {"input", "hello"}, {"voice", "alloy"}});
        // The result must hold these two members and no others, with the chunks joined before
        // encoding. Encoding each chunk by itself would put padding in the middle, as 1,024 is not
        // a multiple of three.
        EXPECT_EQ(gateway_.result("ai.tts", params),
                  json({{"audio_base64", text::encode_base64(audio)}, {"format", c.format}}));
        EXPECT_EQ(last_request().body, c.body);
    }

    // Audio that breaks off part way has to fail the call; the part already received must not come
    // back as a short but successful result.
    EXPECT_THAT(
        internal_error("ai.tts", {{"model", "speech-cut"}, {"input", "hello"}, {"voice", "alloy"}}),
        StartsWith("Stream error: "));
    // whisper lists stt as its one capability, so the request is refused for the model's kind
    // although all its parameters are valid.
    EXPECT_EQ(
        internal_error("ai.tts", {{"model", "whisper"}, {"input", "hello"}, {"voice", "alloy"}}),
        "Other error: Model whisper does not support TTS");
}

TEST_F(AiMethods, TranscriptionUploadsTheDecodedAudio) {
    const struct {
        json params;  // besides the model
        std::string file_name;
        // The bytes of the file part after decoding. The third case starts with a zero byte, so
        // its string is built with an explicit length of 3; from the literal alone it would be
        // empty.
        std::string data;
        // Optional fields of the wrong type, such as a numeric language or a temperature of "hot",
        // must add no part, so the third case expects an empty list.
        std::vector<std::string> other_parts;  // besides model and file, in order
        // The expected durations are a thousandth per uploaded byte: 5 bytes give 0.005 and 3 give
        // 0.003. An empty audio_base64 is valid and uploads an empty file, unlike a missing one,
        // which is refused.
        json result;
    } cases[] = {
        {{{"audio_base64", "aGVsbG8="}},
         "audio.mp3",
         "hello",
         {},
         {{"duration", widened(0.005f)},
          {"language", nullptr},
          {"text", "transcribed 5 bytes of audio.mp3 with whisper-up"}}},
        {{{"audio_base64", ""}, {"filename", "clip.wav"}, {"language", "en"}, {"prompt", "p"}},
         "clip.wav",
         "",
         {"language", "prompt"},
         json::parse(R"({"duration":0.0,"language":"en",
             "text":"transcribed 0 bytes of clip.wav with whisper-up, prompt p"})")},
        {{{"audio_base64", "AAH/"}, {"filename", 5}, {"language", 5}, {"temperature", "hot"}},
         "audio.mp3",
         std::string("\x00\x01\xff", 3),
         {},
         {{"duration", widened(0.003f)},
          {"language", nullptr},
          {"text", "transcribed 3 bytes of audio.mp3 with whisper-up"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name + " " + c.params.dump());
        json params = c.params;
        params["model"] = "whisper";
        EXPECT_EQ(gateway_.result("ai.transcribe", params), c.result);
        const auto request = last_request();
        // A missing content type becomes an empty string, so it surfaces as a parse error in the
        // next check.
        const auto form = fake_upstream::parse_multipart(
            request.header("content-type").value_or(""), request.body);
        // Has to stop the test, because the loop below dereferences the parsed form.
        ASSERT_TRUE(form) << form.error();
        std::vector<std::string> names;
        for (const auto& part : *form) {
            if (part.name == "model") {
                // The backend's model id is uploaded, not the name "whisper" that the caller used.
                EXPECT_EQ(part.data, "whisper-up");
            } else if (part.name == "file") {
                EXPECT_EQ(part.filename, c.file_name);
                EXPECT_EQ(part.data, c.data);
            } else {
                // Collected in the order they arrive, so the comparison after the loop catches a
                // missing, extra or reordered optional part.
                names.push_back(part.name);
            }
        }
        EXPECT_EQ(names, c.other_parts);
    }
    // The empty audio passes the parameter check, so the error shown is the one about the model's
    // capability.
    EXPECT_EQ(internal_error("ai.transcribe", {{"model", "speech"}, {"audio_base64", ""}}),
              "Other error: Model speech does not support STT");
}

TEST_F(AiMethods, EmbeddingsOfATextOrOfTheTextsOfAList) {
    const struct {
        json params;  // besides the model
        // A single text stays a string and is not wrapped in a list. In a list, entries that are
        // not strings are dropped, so {1, "a", nullptr, "bc"} is sent as ["a","bc"]. The last case
        // asks for 4294967298 dimensions, 2^32 + 2, which must be left out and not wrapped to 2.
        std::string body;
        // The expected vectors begin with the text's index and its length: "bc" at index 1 gives
        // [1.0,2.0]. Indexes count the texts that were sent, so the dropped entries leave no gaps.
        json data;
    } cases[] = {
        {{{"input", "abc"}},
         R"({"model":"embed-up","input":"abc"})",
         json::parse(R"([{"embedding":[0.0,3.0,0.5,0.25],"index":0,"object":"embedding"}])")},
        {{{"input", {1, "a", nullptr, "bc"}}, {"dimensions", 2}, {"encoding_format", "float"}},
         R"({"model":"embed-up","input":["a","bc"],"encoding_format":"float","dimensions":2})",
         json::parse(R"([{"embedding":[0.0,1.0],"index":0,"object":"embedding"},
             {"embedding":[1.0,2.0],"index":1,"object":"embedding"}])")},
        {{{"input", json::array()}, {"dimensions", 4294967298u}, {"encoding_format", 1}},
         R"({"model":"embed-up","input":[]})",
         json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        json params = c.params;
        params["model"] = "embed";
        const json result = gateway_.result("ai.embed", params);
        EXPECT_EQ(last_request().body, c.body);
        // value() falls back to null when data is missing, which differs from the empty array the
        // last case expects.
        EXPECT_EQ(result.value("data", json()), c.data);
        EXPECT_EQ(result.value("object", json()), "list");
        EXPECT_TRUE(result.value("model", json()).is_string());
        EXPECT_TRUE(result.contains("usage"));
    }
    EXPECT_THAT(internal_error("ai.embed", {{"model", "embed-down"}, {"input", "x"}}),
                AllOf(StartsWith("API error: "), HasSubstr("500")));
}

TEST_F(AiMethods, ModelsListsTheActiveModelsWithOneTime) {
    const json result = gateway_.result("ai.models");
    EXPECT_EQ(result.value("object", json()), "list");
    std::vector<std::string> ids;
    // Refers into result, which therefore has to outlive the loop.
    const json& data = result.at("data");
    // Guards the loop's use of front(), which is undefined on an empty array.
    ASSERT_FALSE(data.empty());
    for (const json& entry : data) {
        ids.push_back(entry.at("id"));
        // Comparing with the first entry checks that the time is shared without needing to know
        // what it is.
        EXPECT_EQ(entry.at("created"), data.front().at("created"));
        EXPECT_EQ(entry.at("object"), "model");
        EXPECT_EQ(entry.at("owned_by"), "trevalo");
        // The four members are id, created, object and owned_by; the size check rules out any
        // others.
        EXPECT_EQ(entry.size(), 4u);
    }
    // The ids are expected in alphabetical order, not in the order of the configuration, where
    // chat-m comes first and whisper precedes embed. Models whose backends fail or hang are listed
    // too.
    EXPECT_EQ(ids, (std::vector<std::string>{"chat-down", "chat-m", "chat-silent", "chat-tools",
                                             "embed", "embed-down", "speech", "speech-cut",
                                             "speech-silent", "whisper"}));
    // The same models as the REST listing.
    EXPECT_THAT(gateway_.rest("GET", "/v1/models").body, HasSubstr(R"("id":"speech-silent")"));
}

// Uses its own gateway because the fixture loads kAiModels, while the default options write an
// empty model map. Nothing here may touch upstream(), which is null without that option.
TEST(AiMethodsE2E, ModelsWithoutActiveModelsIsAnEmptyList) {
    AdminGateway gateway;
    EXPECT_EQ(gateway.result("ai.models"), json::parse(R"({"data":[],"object":"list"})"));
}

// A client that goes away while the upstream is silent: the call is dropped with its upstream
// request, no other backend is tried, and nothing is logged as failed.
TEST_F(AiMethods, ACallWhoseClientLeavesIsDropped) {
    // The speech model has a second backend that would answer. If the client's departure were
    // treated as a backend failure, that backend would receive a request and the count at the end
    // would be too high.
    const json calls[] = {
        {{"jsonrpc", "2.0"},
         {"method", "ai.chat"},
         {"id", 1},
         {"params", {{"model", "chat-silent"}, {"messages", json::array()}}}},
        {{"jsonrpc", "2.0"},
         {"method", "ai.tts"},
         {"id", 2},
         {"params", {{"model", "speech-silent"}, {"input", "hello"}, {"voice", "alloy"}}}},
    };
    std::size_t sent = 0;
    for (const json& call : calls) {
        SCOPED_TRACE(call.dump());
        const std::string body = call.dump();
        // A raw connection is needed because the gateway's own helpers wait for the reply, which
        // does not come while the upstream is silent.
        Client client(gateway_.sandbox().rpc_socket());
        client.send("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                    AdminGateway::bearer(kStaticToken) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Waits for the first request, then for the second, before closing. If the client left
        // earlier, the call might end before it had an upstream request to drop.
        ASSERT_TRUE(upstream().wait_for(++sent));
        client.close();
        // The fake holds a hanging answer until its connection closes.
        ASSERT_TRUE(upstream().wait_for_answers(sent));
        // The held answer must have been cut off and not sent to its end, which shows that the
        // server closed its upstream connection.
        EXPECT_FALSE(upstream().answers().back().whole);
    }
    // A REST request that fails routing writes a known line after anything the calls wrote.
    gateway_.rest("POST", "/v1/chat/completions", R"({"model":"log-sync","messages":[]})");
    const auto synced =
        gateway_.server().wait_for_line_from(0, "Model 'log-sync' is not configured");
    // The index is dereferenced in the loop below, so the test cannot go on without it.
    ASSERT_TRUE(synced);
    const auto& lines = gateway_.server().lines();
    // Stops before the marker line, so what the REST request logs from there on is not held
    // against the dropped calls.
    for (std::size_t i = 0; i < *synced; ++i) {
        EXPECT_EQ(lines[i].find("trying next"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("response failed"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("ERROR"), std::string::npos) << lines[i];
    }
    // Two calls, two upstream requests. The REST request fails in routing and adds none.
    EXPECT_EQ(upstream().size(), sent);
    // The REST request counts and logs; take it out of the comparison.
    metrics_ = gateway_.result("metrics.get");
    // Both baselines are read again after the REST request; with the old ones, TearDown would
    // report that request as a change.
    logs_ = gateway_.result("logs.get");
}

}  // namespace
}  // namespace trevalo::e2e::admin

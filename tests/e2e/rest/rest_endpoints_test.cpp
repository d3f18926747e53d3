// The REST endpoints of the server binary, reaching the fake upstream as api.openai.com through
// HTTPS_PROXY and the test root the test build trusts.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/server/server_process.hpp"
#include "fake_upstream/server.hpp"
#include "json/writer.hpp"
#include "middleware/apikey.hpp"

namespace trevalo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Models the sandboxed server loads. The part of a model_id after "+" steers the fake's answer, so
// the ids are tied to the expectations below: "voice+chunks-4" yields the 4 KiB of audio, and the
// prices of chat-m (2.5 and 10) reappear in the cost calculation. Changing a value here means
// changing the matching assertion.
constexpr const char* kModels = R"(models:
  chat-m:
    display_name: Chat
    backends:
      - {provider: openai, model_id: "gpt+chunks-3", priority: 1, input_cost: 2.5, output_cost: 10}
  chat-broken:
    display_name: Broken
    backends:
      - {provider: openai, model_id: "gpt+error-event", priority: 1, input_cost: 2.5, output_cost: 10}
  chat-tools:
    display_name: Tools
    backends:
      - {provider: openai, model_id: "gpt+tools", priority: 1, input_cost: 2.5, output_cost: 10}
  speech:
    display_name: Speech
    capabilities: [tts]
    backends:
      - {provider: openai, model_id: "voice+chunks-4", priority: 1, input_cost: 1, output_cost: 1}
  whisper-1:
    display_name: Whisper
    capabilities: [stt]
    backends:
      - {provider: openai, model_id: "whisper-up", priority: 1, input_cost: 1, output_cost: 1}
  embed:
    display_name: Embed
    capabilities: [embedding]
    backends:
      - {provider: openai, model_id: "embed-up", priority: 1, input_cost: 1, output_cost: 1}
)";

// A running server with one OpenAI key and a client key, its upstream the fake.
class RestE2E : public ::testing::Test {
  protected:
    // The order matters: the fake must be up before its URL can go into the environment, and the
    // models file and the client key must exist before the server process starts. A failed ASSERT
    // leaves SetUp early; gtest then skips the test body but still runs TearDown.
    void SetUp() override {
        fake_upstream::Options options;
        options.proxy = true;
        auto started = fake_upstream::FakeUpstream::start(options);
        ASSERT_TRUE(started) << started.error();
        upstream_ = std::move(*started);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the server can read it.
        std::ofstream(sandbox_.models()) << kModels;
        auto store = middleware::ApiKeyManager::open((sandbox_.work() / "apikeys.db").string());
        ASSERT_TRUE(store);
        // The key is created straight in the database file under the sandbox's work directory;
        // post() then presents it as the Bearer token.
        auto key = store->create("e2e", std::nullopt);
        ASSERT_TRUE(key);
        key_ = *key;

        auto environment = sandbox_.environment();
        environment["OPENAI_API_KEY"] = "sk-e2e-upstream";
        environment["HTTPS_PROXY"] = upstream_->url();
        server_ = std::make_unique<ServerProcess>(sandbox_, environment);
        // Without this wait a test could connect before the REST socket accepts requests.
        ASSERT_TRUE(server_->wait_until_serving()) << server_->error_output();
    }

    void TearDown() override {
        // Null when SetUp stopped before launching the server.
        if (server_) {
            server_->signal(SIGTERM);
            // Makes a clean exit on SIGTERM part of what each test in this fixture checks.
            EXPECT_EQ(server_->wait_exit(), 0);
        }
    }

    // Builds the raw HTTP/1.1 request. Content-Length is the byte count of the body, so a
    // multipart form with its own CRLFs passes through unchanged. Uses key_, so it is valid only
    // once SetUp has created the key.
    std::string post(const std::string& path, const std::string& content_type,
                     const std::string& body) const {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
               "\r\nContent-Type: " + content_type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    Reply send(const std::string& raw) const {
        auto reply = request(sandbox_.rest_socket(), raw);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. With no reply the caller gets a default Reply and goes on to its own
        // checks.
        EXPECT_TRUE(reply);
        return reply.value_or(Reply{});
    }

    // Members are destroyed in reverse order, so the server process object goes before the fake it
    // talks to, and both go before the sandbox holding their files. Keep this declaration order.
    Sandbox sandbox_;
    std::unique_ptr<fake_upstream::FakeUpstream> upstream_;
    std::unique_ptr<ServerProcess> server_;
    std::string key_;
};

// Formats a cost with the project's JSON writer, so that the expected text follows its number
// formatting and can be compared as a plain substring.
std::string cost_text(double value) {
    std::string out;
    json::Writer(out).f64(value);
    return out;
}

TEST_F(RestE2E, AnswersEveryEndpointThroughTheUpstream) {
    const std::string boundary = "e2e-boundary";
    // The form has no "model" field. The expected answer still names whisper-up, the backend of
    // whisper-1, so this case also covers the default model. The file content "12345" gives the "5
    // bytes" in the reply.
    const std::string form = "--" + boundary +
                             "\r\ncontent-disposition: form-data; name=\"file\"; "
                             "filename=\"clip.mp3\"\r\n\r\n12345\r\n--" +
                             boundary + "--\r\n";
    // Prices are per million tokens: 10 prompt tokens at 2.5 cost 0.000025 and 3 completion tokens
    // at 10 cost 0.00003, 0.000055 together. The costs are compared as text, so even the order of
    // division and multiplication matters: another order may round the last digit differently.
    const double input_cost = 10 / 1'000'000.0 * 2.5;
    const double output_cost = 3 / 1'000'000.0 * 10;
    struct Case {
        std::string name;
        std::string request;
        std::string content_type;
        // A fragment that must occur in the reply, not the whole body; the chat case, for
        // instance, starts at "model" and leaves what comes before it unchecked.
        std::string body;
    };
    // Replies must carry the name the client asked for ("chat-m", "embed"), while the backend's
    // own id shows up only in x_trevalo and in the transcription text.
    const std::vector<Case> cases = {
        {"chat",
         post("/v1/chat/completions", "application/json",
              R"({"model":"chat-m","messages":[{"role":"user","content":"hi"}]})"),
         "application/json",
         R"("model":"chat-m","choices":[{"index":0,"message":{"role":"assistant","content":"chunk1 chunk2 chunk3 "},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13},)"
         R"("x_trevalo":{"provider":"openai","original_model":"chat-m","provider_model":"gpt+chunks-3",)"
         R"("cost":{"input_cost":)" +
             cost_text(input_cost) + R"(,"output_cost":)" + cost_text(output_cost) +
             R"(,"total_cost":)" + cost_text(input_cost + output_cost) + "}}}"},
        {"embeddings",
         post("/v1/embeddings", "application/json", R"({"model":"embed","input":"abc"})"),
         "application/json",
         R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.0,3.0,0.5,0.25]}],)"
         R"("model":"embed","usage":{"prompt_tokens":3,"total_tokens":3}})"},
        // What the official SDKs ask for by default: the upstream answers in Base64 and so does
        // the gateway, with the float32 bytes of [0, 3, 0.5, 0.25].
        {"embeddings in base64",
         post("/v1/embeddings", "application/json",
              R"({"model":"embed","input":"abc","encoding_format":"base64"})"),
         "application/json",
         R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":"AAAAAAAAQEAAAAA/AACAPg=="}],)"
         R"("model":"embed","usage":{"prompt_tokens":3,"total_tokens":3}})"},
        {"transcription",
         post("/v1/audio/transcriptions", "multipart/form-data; boundary=" + boundary, form),
         "application/json",
         R"({"text":"transcribed 5 bytes of clip.mp3 with whisper-up","duration":0.005})"},
        {"models", get("/v1/models", "Authorization: Bearer " + key_ + "\r\n"), "application/json",
         R"("id":"whisper-1","object":"model")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = send(c.request);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.headers.get("content-type"), c.content_type);
        EXPECT_THAT(reply.body, HasSubstr(c.body));
    }

    // Kept out of the table because the body is binary and is compared in full.
    const Reply speech = send(post("/v1/audio/speech", "application/json",
                                   R"({"model":"speech","input":"hi","voice":"v"})"));
    EXPECT_EQ(speech.status, 200);
    EXPECT_EQ(speech.headers.get("content-type"), "audio/mpeg");
    // Four chunks of 1024 bytes, with byte k equal to k % 251. As 251 does not divide 1024, the
    // chunks start with different values (0, 20, 40, 60), so a lost, repeated or swapped chunk
    // changes the result.
    std::string audio(4 * 1024, '\0');
    for (std::size_t k = 0; k < audio.size(); ++k) audio[k] = static_cast<char>(k % 251);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing kilobytes of binary data.
    EXPECT_TRUE(speech.body == audio) << "audio of " << speech.body.size() << " bytes differs";

    // Every request went to the provider host through the proxy, with the provider key.
    for (const auto& sent : upstream_->log().requests()) {
        EXPECT_EQ(sent.tunnel, "api.openai.com:443");
        // The client sent its own key in this header, so this also shows that the gateway replaces
        // it instead of passing it on.
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-e2e-upstream");
    }
    // Six requests precede this one, but only the five POSTs count: neither the model list nor the
    // metrics request itself is included.
    EXPECT_EQ(send(get("/metrics")).body,
              R"({"errors_total":0,"requests_total":5,"unique_ips":0})");
}

// A failed stream ends with the error as its last event and a body cut short, so that a client
// reading the events and one reading only the transfer both see the failure.
TEST_F(RestE2E, StreamsEventsAndEndsAFailedStreamWithTheErrorAndABrokenBody) {
    struct Case {
        std::string model;
        bool done;
    };
    for (const auto& c : {Case{"chat-m", true}, Case{"chat-broken", false}}) {
        SCOPED_TRACE(c.model);
        Client client(sandbox_.rest_socket());
        client.send(post("/v1/chat/completions", "application/json",
                         R"({"model":")" + c.model + R"(","messages":[],"stream":true})"));
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        // The broken stream is a 200 as well: its first event has already gone out when the
        // upstream reports the error, so the status can no longer change.
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->headers.get("content-type"), "text/event-stream");
        // Fatal, because front() and back() on an empty vector are undefined behaviour.
        ASSERT_FALSE(reply->chunks.empty());
        EXPECT_THAT(reply->chunks.front(),
                    HasSubstr(R"("delta":{"role":"assistant","content":"chunk1 "})"));
        EXPECT_THAT(reply->chunks.front(), HasSubstr(R"("model":")" + c.model + "\""));
        if (c.done) {
            EXPECT_EQ(reply->chunks.back(), "data: [DONE]\n\n");
        } else {
            EXPECT_THAT(reply->body, Not(HasSubstr("[DONE]")));
            EXPECT_EQ(reply->chunks.back(),
                      "data: {\"error\":{\"message\":\"fake upstream stream error\","
                      "\"type\":\"server_error\"}}\n\n");
        }
        // The cut flag separates the two endings at transfer level: false for chat-m, whose body
        // is properly terminated, and true for chat-broken.
        EXPECT_EQ(reply->cut, !c.done);
    }
    // The log comes from another process and may lag behind the reply, so wait for the line before
    // taking the snapshot of messages.
    ASSERT_TRUE(server_->wait_for_line("Stream error: "));
    const auto messages = server_->messages();
    EXPECT_THAT(messages,
                ::testing::Contains(HasSubstr("nimbra_trevalo_server::api::chat: Stream error: ")));
    // Failures after the stream began are not errors of the metrics.
    EXPECT_EQ(send(get("/metrics")).body,
              R"({"errors_total":0,"requests_total":2,"unique_ips":0})");
}

// Stream helpers of the SDKs build each tool call from its fragments and need the first one to
// say what kind of call it is.
TEST_F(RestE2E, StreamsToolCallFragmentsWithTheTypeOfTheCall) {
    Client client(sandbox_.rest_socket());
    client.send(post("/v1/chat/completions", "application/json",
                     R"({"model":"chat-tools","messages":[],"stream":true,)"
                     R"("tools":[{"type":"function","function":{"name":"lookup"}}]})"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The call id has a variable tail after "call_fake_", so the first fragment is matched in two
    // pieces, one on each side of it.
    EXPECT_THAT(reply->body, HasSubstr(R"("delta":{"tool_calls":[{"index":0,"id":"call_fake_)"));
    EXPECT_THAT(reply->body,
                HasSubstr(R"(","type":"function","function":{"name":"lookup","arguments":""}}]})"));
    // A later fragment carries just the index and a piece of the arguments, without id, type or
    // name; the index is what links it to its call. The arguments are JSON text inside a JSON
    // string, hence the escaped quotes.
    EXPECT_THAT(
        reply->body,
        HasSubstr(R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"));
    EXPECT_EQ(reply->chunks.back(), "data: [DONE]\n\n");
}

}  // namespace
}  // namespace trevalo::e2e

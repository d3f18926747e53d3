// The endpoints over real provider instances talking to the in-process fake upstream, so the
// records pass through the upstream wire format both ways.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "fake_upstream/server.hpp"
#include "integration/rest/rest_fixture.hpp"
#include "json/value.hpp"
#include "openai/openai_provider.hpp"
#include "support/upstream/test_roots.hpp"

namespace trevalo::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Upstream model ids carry the fake's directives. The cheaper transcription backend and the
// first speech backend fail, so the second one has to answer.
constexpr const char* kUpstreamModels = R"(
models:
  chat-tools:
    display_name: Tools
    backends:
      - {provider: openai, model_id: "up+tools+chunks-2", priority: 1, input_cost: 1, output_cost: 1}
  chat-cut:
    display_name: Cut
    backends:
      - {provider: openai, model_id: "up+chunks-5+cut-after-2", priority: 1, input_cost: 1, output_cost: 1}
  chat-long:
    display_name: Long
    backends:
      - {provider: openai, model_id: "up+chunks-10000+delay-10", priority: 1, input_cost: 1, output_cost: 1}
  chat-stall:
    display_name: Stall
    backends:
      - {provider: openai, model_id: "up+stall", priority: 1, input_cost: 1, output_cost: 1}
  chat-hang:
    display_name: Hang
    backends:
      - {provider: openai, model_id: "up+hang", priority: 1, input_cost: 1, output_cost: 1}
  speech:
    display_name: Speech
    capabilities: [tts]
    backends:
      - {provider: openai, model_id: "voice+fail-503", priority: 1, input_cost: 1, output_cost: 1}
      - {provider: groq, model_id: "voice+chunks-5", priority: 2, input_cost: 1, output_cost: 1}
  speech-cut:
    display_name: Cut speech
    capabilities: [tts]
    backends:
      - {provider: openai, model_id: "voice+chunks-5+cut-after-2", priority: 1, input_cost: 1, output_cost: 1}
  whisper-1:
    display_name: Whisper
    capabilities: [stt]
    backends:
      - {provider: groq, model_id: "w-good", priority: 1, input_cost: 2, output_cost: 2}
      - {provider: openai, model_id: "w+fail-500", priority: 2, input_cost: 1, output_cost: 1}
)";

// Runs a fresh fake upstream per test, points both providers at it and puts a REST server on top.
// A test asks for a client-side model name; the model_id behind it tells the fake how to behave.
// Results are then checked from three sides: what the client read, what the upstream logged and
// what the REST side recorded.
class ThroughUpstream : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = fake_upstream::FakeUpstream::start({});
        // A failed start skips the test body, but gtest still calls TearDown, so upstream_ may be
        // null there.
        ASSERT_TRUE(started) << started.error();
        upstream_ = std::move(*started);
        for (const std::string name : {"openai", "groq"}) {
            // Both names get the same provider class and the same URL, so a failover from one to
            // the other shows up as two requests in a single upstream log.
            map_.emplace(name, std::make_shared<const openai::OpenAIProvider>(
                                   name, "sk-test", upstream_->url() + "/v1",
                                   upstream::testing::test_client_options()));
        }
        rest_ = std::make_unique<Rest>(map_, kUpstreamModels);
    }
    void TearDown() override {
        // The REST side goes first, while the upstream it may still be talking to is running.
        rest_.reset();
        if (upstream_) upstream_->stop();
    }

    // The data of each event of a streamed chat, and whether the body ended properly.
    std::pair<std::vector<std::string>, bool> stream_events(const std::string& model) {
        // The model name is spliced into the JSON unescaped, so it has to be a plain identifier.
        auto client = rest_->send("POST", "/v1/chat/completions", "application/json",
                                  R"({"model":")" + model + R"(","messages":[],"stream":true})");
        std::vector<std::string> data;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        EXPECT_TRUE(client->read_head());
        // An empty chunk is the terminator of a chunked body, so the answer was complete. No chunk
        // at all means that the connection ended without it. The loop relies on one event per
        // chunk.
        while (auto chunk = client->read_chunk()) {
            if (chunk->empty()) return {data, true};
            EXPECT_TRUE(chunk->starts_with("data: ") && chunk->ends_with("\n\n")) << *chunk;
            // Drops the 6 bytes of "data: " and the 2 newlines: of the 14 bytes of the [DONE]
            // event, 14 - 8 = 6 are kept, starting at offset 6.
            data.push_back(chunk->substr(6, chunk->size() - 8));
        }
        return {data, false};
    }

    // Members are destroyed in reverse order, so rest_ would go before the providers and the
    // upstream even without TearDown.
    std::unique_ptr<fake_upstream::FakeUpstream> upstream_;
    providers::ProviderMap map_;
    std::unique_ptr<Rest> rest_;
};

TEST_F(ThroughUpstream, StreamsContentToolCallFragmentsAndUsage) {
    const auto [data, complete] = stream_events("chat-tools");
    ASSERT_TRUE(complete);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), "[DONE]");

    // Everything is concatenated over the events, so a finish reason or usage block sent twice
    // would appear doubled and fail the comparison below.
    std::string content, arguments, tool_names, finish_reasons, usage;
    // Stops before the last entry, which is [DONE] and not JSON.
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        SCOPED_TRACE(data[i]);
        auto event = json::parse(data[i]);
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["object"], "chat.completion.chunk");
        // The client sees the name it asked for, not the upstream's model_id.
        EXPECT_EQ((*event)["model"], "chat-tools");
        ASSERT_EQ((*event)["choices"].size(), 1u);
        const auto& choice = (*event)["choices"][0];
        EXPECT_EQ(choice["index"], 0);
        const auto& delta = choice["delta"];
        // The role belongs to the first event and must not be repeated.
        EXPECT_EQ(delta.contains("role"), i == 0);
        if (delta.contains("content")) content += delta["content"].get<std::string>();
        // One call arrives in fragments: the name and pieces of the arguments may come in
        // different events, and a fragment may lack either.
        for (const auto& call : delta.value("tool_calls", nlohmann::json::array())) {
            if (call.contains("function") && call["function"].contains("name")) {
                tool_names += call["function"]["name"].get<std::string>();
            }
            if (call.contains("function") && call["function"].contains("arguments")) {
                arguments += call["function"]["arguments"].get<std::string>();
            }
        }
        // The key has to be absent until there is a reason: a null would not convert to a string
        // and would throw.
        if (choice.contains("finish_reason")) finish_reasons += choice["finish_reason"];
        // Raw text: the held value would sort the keys.
        if (const auto at = data[i].find(R"(,"usage":)"); at != std::string::npos) {
            // The marker is 9 characters long and the event's own closing brace is left off, hence
            // 10. In {"a":1,"usage":{"x":2}} the marker is at 6 and the size is 23, so 23 - 6 - 10
            // = 7 characters remain: {"x":2}. This works only while usage is the event's last key.
            usage += data[i].substr(at + 9, data[i].size() - at - 10);
        }
    }
    EXPECT_EQ(content, "chunk1 chunk2 ");
    EXPECT_EQ(tool_names, "get_weather");
    EXPECT_EQ(arguments, R"({"city":"Paris"})");
    EXPECT_EQ(finish_reasons, "tool_calls");
    EXPECT_EQ(usage, R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})");

    const auto requests = upstream_->log().requests();
    // A single request: tool calls and usage came from one upstream stream.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].body, HasSubstr(R"("model":"up+tools+chunks-2")"));
    EXPECT_THAT(requests[0].body, HasSubstr(R"("stream":true)"));
    EXPECT_THAT(rest_->log(), ElementsAre("chat started chat-tools 'Chat request for chat-tools'",
                                          "chat completed chat-tools 'Completed' provider=openai"));
}

TEST_F(ThroughUpstream, AStreamCutUpstreamEndsWithTheErrorAndABrokenBody) {
    // Has to exist before the request, since it is searched for what is logged while the stream
    // runs.
    diag::ScopedCapture capture;
    const auto [data, complete] = stream_events("chat-cut");
    EXPECT_FALSE(complete);
    // Two events from before the cut, then the error event.
    ASSERT_EQ(data.size(), 3u);
    EXPECT_THAT(data, Not(::testing::Contains("[DONE]")));

    const auto entries = rest_->state().operation_logger->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].status, logging::OperationStatus::Failed);
    EXPECT_FALSE(entries[1].message.empty());
    // The last event is the error as the REST endpoints write it, which clients raise.
    const auto last = json::parse(data.back());
    ASSERT_TRUE(last);
    // The client and the operation log get the same message; the diagnostic log adds a prefix to
    // it.
    EXPECT_EQ((*last)["error"]["message"], entries[1].message);
    EXPECT_EQ((*last)["error"]["type"], "server_error");
    EXPECT_TRUE(capture.contains("Stream error: " + entries[1].message));
    // The same pair as for a client that leaves, so the cut is told apart by the operation log and
    // not by these counters.
    EXPECT_EQ(rest_->counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

// A client that leaves a stream ends its upstream transfer at once, whether the upstream is
// sending, silent after its head, or silent before it (the client leaving while the answer waits
// for its first chunk). Read to its end, none of these would finish within the test.
TEST_F(ThroughUpstream, AClientThatLeavesAStreamEndsItsUpstreamTransfer) {
    struct Case {
        std::string model;
        // One hour keeps keep-alive comments out of the test, so a chunk must come from the
        // upstream. The silent upstream needs 20 ms, or the client would have no chunk to read.
        std::chrono::milliseconds keep_alive;
        bool head;  // the client reads the head and a first chunk before leaving
    };
    const std::vector<Case> cases = {
        {"chat-long", std::chrono::hours(1), true},
        {"chat-stall", std::chrono::milliseconds(20), true},  // the first chunk is a comment
        {"chat-hang", std::chrono::hours(1), false},
    };
    // The upstream's log runs on across the cases, so its waits need a running total.
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // A new server per case starts with an empty log and fresh counters, so the same
        // expectations fit each case.
        rest_ =
            std::make_unique<Rest>(map_, kUpstreamModels, ChatOptions{.keep_alive = c.keep_alive});
        auto client = rest_->send("POST", "/v1/chat/completions", "application/json",
                                  R"({"model":")" + c.model + R"(","messages":[],"stream":true})");
        if (c.head) {
            ASSERT_TRUE(client->read_head());
            ASSERT_TRUE(client->read_chunk());
        } else {
            // No head will come, so reading would block. Waiting for the request to reach the
            // upstream makes sure there is a transfer to end: in the third case answers is 2, so
            // it waits for request 3.
            ASSERT_TRUE(upstream_->log().wait_for(answers + 1));
        }
        client->close();

        ASSERT_TRUE(upstream_->log().wait_for_answers(++answers));
        // The upstream stopped before it had sent its whole answer.
        EXPECT_FALSE(upstream_->log().answers().back().whole);
        // The operation stays at its start entry: leaving counts neither as completed nor as
        // failed.
        EXPECT_THAT(rest_->log(),
                    ElementsAre("chat started " + c.model + " 'Chat request for " + c.model + "'"));
        EXPECT_EQ(rest_->counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    }
}

TEST_F(ThroughUpstream, SpeechFailsOverAndPassesTheAudioOnByteForByte) {
    const auto reply =
        rest_->post_json("/v1/audio/speech", R"({"model":"speech","input":"hi","voice":"v"})");

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type"), "audio/mpeg");
    std::string expected(5 * 1024, '\0');
    // The period of 251 does not divide 1024, so the blocks differ (byte 1024 is 20, not 0) and
    // swapped blocks would be noticed.
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<char>(k % 251);
    // Compared as a bool so that a failure does not print 5 KB of binary.
    EXPECT_TRUE(reply.body == expected) << "audio of " << reply.body.size() << " bytes differs";
    const auto requests = upstream_->log().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].body, HasSubstr(R"("model":"voice+fail-503")"));
    EXPECT_THAT(requests[1].body, HasSubstr(R"("model":"voice+chunks-5")"));
    // The failed first backend leaves no entry of its own.
    EXPECT_THAT(rest_->log(), ElementsAre("tts started speech 'TTS request for speech'",
                                          "tts completed speech 'Completed'"));
}

TEST_F(ThroughUpstream, SpeechCutUpstreamIsRecordedFailed) {
    auto client = rest_->send("POST", "/v1/audio/speech", "application/json",
                              R"({"model":"speech-cut","input":"hi","voice":"v"})");
    const auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    // Audio has no room for an error event, so the client can tell the failure only by the body
    // falling short.
    EXPECT_LT(reply->body.size(), 5u * 1024);

    const auto entries = rest_->state().operation_logger->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].status, logging::OperationStatus::Failed);
    // Here the prefix is part of the recorded message itself.
    EXPECT_THAT(entries[1].message, ::testing::StartsWith("Stream error: "));
    EXPECT_EQ(rest_->counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

TEST_F(ThroughUpstream, TranscriptionUploadsTheFormAndFailsOver) {
    const std::string boundary = "b0undary";
    auto part = [&](const std::string& head, const std::string& content) {
        return "--" + boundary + "\r\ncontent-disposition: form-data; " + head + "\r\n\r\n" +
               content + "\r\n";
    };
    // The length is given because the content has a NUL, at which a plain literal would end after
    // RIFF. The reply's "6 bytes" shows that nothing was cut off.
    const std::string body =
        part(R"(name="file"; filename="a.wav")", std::string("RIFF\0\x01", 6)) +
        part(R"(name="language")", "en") + part(R"(name="prompt")", "names") +
        part(R"(name="response_format")", "srt") + part(R"(name="temperature")", "0.3") + "--" +
        boundary + "--\r\n";
    const auto reply = rest_->request("POST", "/v1/audio/transcriptions",
                                      "multipart/form-data; boundary=" + boundary, body);

    EXPECT_EQ(reply.status, 200);
    // The answer is JSON although the form asked for srt, a value that is not passed upstream
    // either.
    EXPECT_EQ(
        reply.body,
        R"({"text":"transcribed 6 bytes of a.wav with w-good, prompt names","language":"en","duration":0.006})");
    const auto requests = upstream_->log().requests();
    ASSERT_EQ(requests.size(), 2u);
    // This backend has priority 2 but cost 1, the other priority 1 and cost 2: the lower cost is
    // tried first.
    EXPECT_THAT(requests[0].body, HasSubstr("w+fail-500"));
    const std::string& sent = requests[1].body;
    EXPECT_THAT(sent, HasSubstr("w-good"));
    EXPECT_THAT(sent, HasSubstr(std::string("filename=\"a.wav\"")));
    EXPECT_THAT(sent, HasSubstr(std::string("RIFF\0\x01", 6)));
    EXPECT_THAT(sent, Not(HasSubstr("srt")));
    EXPECT_THAT(rest_->log(), ElementsAre("stt started whisper-1 'STT request for whisper-1'",
                                          "stt completed whisper-1 'Completed'"));
}

}  // namespace
}  // namespace trevalo::api::testing

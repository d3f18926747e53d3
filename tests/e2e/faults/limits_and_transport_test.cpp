// The upstream client's time limit (shortened through the test variant's seam), an unreachable
// upstream, the failover of speech, transcription and embeddings, and the reuse of upstream
// connections across the workers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/faults/gateway.hpp"

namespace trevalo::e2e::faults {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Long enough for a TLS handshake through the proxy on a loaded machine, short enough to wait.
constexpr int kUpstreamLimitMs = 1000;

using TimeLimitFaults = Gateway;

// A stream whose limit runs out before its first event is answered 500 like a call (the limit is
// far below the keep-alive interval, so nothing was sent yet); one that has begun ends with the
// error as its last event.
TEST_F(TimeLimitFaults, TheTimeLimitEndsSilentUpstreams) {
    struct Case {
        std::string model;
        std::string upstream;
        bool stream;
        int status;
        std::string message;  // the start of the 500 message, or of the stream's last event
        std::string content;  // what the client receives before the end
        bool complete;        // the answer reached its end
        // How the fake's answer ended; not known for a fake asleep between two events, which
        // notices the closed connection only at its next write.
        std::optional<bool> upstream_whole;
    };
    const std::vector<Case> cases = {
        {"hang", "gpt+hang", false, 500, "Request error: error sending request to", "", false,
         false},
        {"hang-stream", "gpt+hang", true, 500, "error sending request to", "", false, false},
        // Status line and headers, then nothing.
        {"stall", "gpt+stall", true, 500, "error reading response body from", "", false, false},
        // One event, then a pause far beyond the limit.
        {"stall-mid",
         "gpt+chunks-3+delay-60000",
         true,
         200,
         "error reading response body from",
         chunk_words(1, 1),
         false,
         {}},
        // Slow, but well inside the limit.
        {"slow-first-byte", "gpt+slow-first-byte-150", false, 200, "", "chunk1 chunk2 chunk3 ",
         true, true},
        {"slow-first-byte-stream", "gpt+slow-first-byte-150", true, 200, "", chunk_words(1, 3),
         true, true},
    };
    std::vector<ModelSpec> models;
    for (const auto& c : cases) models.push_back(chat_model(c.model, c.upstream));
    start(models, {.upstream_timeout_ms = kUpstreamLimitMs});

    int failed_replies = 0;
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Reply reply = send(chat(c.model, c.stream));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 500) {
            ++failed_replies;
            const auto message = error_message(reply, "server_error");
            ASSERT_TRUE(message) << reply.body;
            EXPECT_THAT(*message, StartsWith(c.message));
            EXPECT_THAT(*message, HasSubstr("timed out"));
            const std::string what = c.stream ? "Chat stream error: " : "Chat error: ";
            EXPECT_THAT(line_with(what + *message), Not(IsEmpty()));
        } else if (c.stream) {
            const auto events = events_of(reply.body);
            EXPECT_EQ(contents_of(events), c.content);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().done(), c.complete);
            if (!c.complete) {
                ASSERT_TRUE(events.back().error()) << events.back().data;
                EXPECT_THAT(*events.back().error(), StartsWith(c.message));
            }
        } else {
            EXPECT_THAT(reply.body, HasSubstr(R"("content":")" + c.content + "\""));
        }
        // A silent upstream's connection is closed by the gateway at the limit.
        if (c.upstream_whole) {
            ASSERT_TRUE(upstream_->log().wait_for_answers(++answers));
            EXPECT_EQ(upstream_->log().answers().back().whole, *c.upstream_whole);
        }
    }
    EXPECT_EQ(metrics(), counters(static_cast<int>(cases.size()), failed_replies));
    // The stream that outlived the limit after its first event ended with the client's error
    // text; the two that never began went the handler's error path.
    sync_log();
    EXPECT_EQ(lines_with("nimbra_trevalo_server::api::chat: Stream error: "), 1u);
    EXPECT_EQ(lines_with("nimbra_trevalo_server::api::chat: Chat stream error: "), 2u);
}

// Speech and transcription try the next backend when one fails; embeddings for a model the
// registry does not hold fall back to "openai", then "openrouter".
using FailoverFaults = Gateway;

TEST_F(FailoverFaults, TheNextBackendServes) {
    start({
        {"speech",
         {"tts"},
         {{"openrouter", "voice+fail-500", 1, 1}, {"openrouter", "voice+chunks-3", 1, 2}}},
        {"whisper", {"stt"}, {{"openrouter", "whisper+reset", 1}, {"openrouter", "whisper-up", 2}}},
    });

    const Reply audio = send(speech("speech"));
    EXPECT_EQ(audio.status, 200);
    EXPECT_EQ(audio.headers.get("content-type"), "audio/mpeg");
    EXPECT_EQ(audio.body.size(), 3 * 1024u);
    EXPECT_TRUE(is_fake_audio(audio.body));
    EXPECT_THAT(line_with("TTS provider failed, trying next"),
                AllOf(HasSubstr("WARN nimbra_trevalo_lib::service::tts"), HasSubstr("openrouter"),
                      HasSubstr("API error: HTTP 500 Internal Server Error")));
    EXPECT_THAT(line_with("TTS request succeeded"), HasSubstr("speech"));

    const Reply text = send(transcription("whisper"));
    EXPECT_EQ(text.status, 200) << text.body;
    EXPECT_EQ(text.body,
              R"({"text":"transcribed 5 bytes of clip.mp3 with whisper-up","duration":0.005})");
    EXPECT_THAT(
        line_with("STT provider failed, trying next"),
        AllOf(HasSubstr("WARN nimbra_trevalo_lib::service::stt"), HasSubstr("Request error: ")));

    // The embedding model is not in the registry: "openai" is refused at CONNECT, then
    // "openrouter" serves the request unchanged.
    const Reply vectors = send(embeddings("text-embedding-3-small"));
    EXPECT_EQ(vectors.status, 200) << vectors.body;
    EXPECT_THAT(vectors.body, HasSubstr(R"("embedding":[0.0,3.0,0.5,0.25])"));
    EXPECT_THAT(line_with("Embedding provider failed, trying next"),
                AllOf(HasSubstr("WARN nimbra_trevalo_lib::service::embedding"), HasSubstr("openai"),
                      HasSubstr("Request error: ")));

    std::vector<std::string> upstream_models;
    for (const auto& sent : upstream_->log().requests()) {
        EXPECT_EQ(sent.tunnel, "openrouter.ai:443");
        const auto body = nlohmann::json::parse(sent.body, nullptr, false);
        upstream_models.push_back(body.is_object() ? body.value("model", "") : "(form)");
    }
    // The reset transcription may be sent twice: a request goes out again on a fresh connection
    // when its pooled one is found closed before the request was written.
    const auto forms = std::count(upstream_models.begin(), upstream_models.end(), "(form)");
    EXPECT_TRUE(forms == 2 || forms == 3) << forms;
    std::erase(upstream_models, "(form)");
    EXPECT_EQ(upstream_models, (std::vector<std::string>{"voice+fail-500", "voice+chunks-3",
                                                         "text-embedding-3-small"}));
    EXPECT_EQ(metrics(), counters(3, 0));
}

TEST_F(FailoverFaults, EveryBackendFailing) {
    start({
        {"speech", {"tts"}, {{"openrouter", "voice+fail-503"}, {"openai", "voice"}}},
        {"whisper", {"stt"}, {{"openrouter", "whisper+fail-429"}, {"openai", "whisper"}}},
    });
    struct Case {
        std::string request;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {speech("speech"), "Other error: No TTS provider available for model speech",
         "nimbra_trevalo_server::api::tts: TTS error: "},
        {transcription("whisper"), "Other error: No STT provider available for model whisper",
         "nimbra_trevalo_server::api::stt: STT error: "},
        // Not in the registry, and both fallback instances fail.
        {embeddings("embed+fail-500"), "Other error: No embedding provider available",
         "nimbra_trevalo_server::api::embedding: Embedding error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Reply reply = send(c.request);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(error_message(reply, "server_error"), c.message) << reply.body;
        EXPECT_THAT(line_with(c.line + c.message), Not(IsEmpty()));
    }
    EXPECT_EQ(metrics(), counters(3, 3));
    sync_log();
    EXPECT_EQ(lines_with("provider failed, trying next"), 6u);
}

// Audio that breaks off after the 200: the client sees the chunked body end early, with the
// connection closed.
TEST_F(FailoverFaults, SpeechCutAfterTheAnswerBegan) {
    start({{"speech", {"tts"}, {{"openrouter", "voice+chunks-4+cut-after-2"}}}});
    Client client(sandbox_.rest_socket());
    client.send(speech("speech"));
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    std::string audio;
    std::optional<std::string> chunk;
    while ((chunk = client.read_chunk()) && !chunk->empty()) audio += *chunk;
    EXPECT_FALSE(chunk) << "the body ended as though complete";
    EXPECT_EQ(audio.size(), 2 * 1024u);
    EXPECT_TRUE(is_fake_audio(audio));
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_EQ(metrics(), counters(1, 0));
}

// A client that stops reading a long audio stream: the gateway's memory stays bounded while the
// upstream waits, and the client then receives every byte.
TEST_F(FailoverFaults, SlowReaderKeepsGatewayMemoryBounded) {
    constexpr std::size_t kChunks = 10000;  // 10 MiB of audio
    // Without quarantine a sanitizer build reuses freed blocks, so resident memory still tells
    // what the gateway holds.
    start({{"speech", {"tts"}, {{"openrouter", "voice+chunks-" + std::to_string(kChunks)}}},
           {"warm-up", {"tts"}, {{"openrouter", "voice+chunks-64"}}}},
          {.extra_environment = {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}}});
    ASSERT_EQ(send(speech("warm-up")).status, 200);
    const std::uint64_t before = resident_kib(server_->pid());

    Client client(sandbox_.rest_socket());
    client.send(speech("speech"));
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // Reading nothing for a while lets an unbounded gateway take in the whole audio.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t during = resident_kib(server_->pid());
    RecordProperty("resident_kb_before", std::to_string(before));
    RecordProperty("resident_kb_during", std::to_string(during));
    EXPECT_LT(during, before + 6 * 1024)
        << "resident kB before " << before << ", during " << during;

    std::string audio;
    while (auto chunk = client.read_chunk()) {
        if (chunk->empty()) break;
        audio += *chunk;
    }
    EXPECT_EQ(audio.size(), kChunks * 1024);
    EXPECT_TRUE(is_fake_audio(audio));
    ASSERT_TRUE(upstream_->log().wait_for_answers(2));
    EXPECT_TRUE(upstream_->log().answers().back().whole);
}

// The proxy port is closed: nothing reaches an upstream, and each endpoint reports it.
using UnreachableUpstream = Gateway;

TEST_F(UnreachableUpstream, ProxyPortClosed) {
    // A bound socket that does not listen: connections to its port are refused.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    start({chat_model("chat", "gpt"), {"speech", {"tts"}, {{"openrouter", "voice"}}}},
          {.proxy = proxy});

    const Reply reply = send(chat("chat", false));
    EXPECT_EQ(reply.status, 500);
    const auto message = error_message(reply, "server_error");
    ASSERT_TRUE(message) << reply.body;
    EXPECT_THAT(*message, StartsWith("Request error: "));
    EXPECT_THAT(line_with("Chat error: " + *message), Not(IsEmpty()));

    // Streamed, the same failure comes before any event: a 500 with the HTTP client's text, which
    // names the time it took.
    const Reply streamed = send(chat("chat", true));
    EXPECT_EQ(streamed.status, 500);
    const auto stream_message = error_message(streamed, "server_error");
    ASSERT_TRUE(stream_message) << streamed.body;
    EXPECT_THAT(*stream_message, StartsWith("error sending request to https://openrouter.ai/"));
    EXPECT_THAT(*stream_message, HasSubstr("Couldn't connect to server"));
    EXPECT_THAT(line_with("Chat stream error: " + *stream_message), Not(IsEmpty()));

    const Reply audio = send(speech("speech"));
    EXPECT_EQ(audio.status, 500);
    EXPECT_EQ(error_message(audio, "server_error"),
              "Other error: No TTS provider available for model speech");

    EXPECT_EQ(upstream_->log().size(), 0u);
    EXPECT_EQ(metrics(), counters(3, 3));
    ::close(blocker);
}

// Requests one after another, each on a new client connection, land on the eight workers in
// turn: one upstream connection serves them all, streamed or whole.
using UpstreamReuse = Gateway;

TEST_F(UpstreamReuse, SequentialRequestsOnNewClientConnectionsShareOneUpstreamConnection) {
    start({chat_model("chat", "gpt")}, {.extra_environment = {{"TREVALO_WORKER_THREADS", "8"}}});
    for (int i = 0; i < 16; ++i) {
        const bool stream = i % 2 == 1;
        const Reply reply = send(chat("chat", stream));
        ASSERT_EQ(reply.status, 200) << reply.body;
        if (stream) {
            const auto events = events_of(reply.body);
            ASSERT_FALSE(events.empty());
            EXPECT_TRUE(events.back().done());
        }
    }
    EXPECT_EQ(upstream_->log().connects().size(), 1u);
}

}  // namespace
}  // namespace trevalo::e2e::faults

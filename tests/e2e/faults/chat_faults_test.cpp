// Chat completions against a misbehaving upstream: what the client receives, the handler's log
// line (the same text as the request's failed operation-log record) and the metrics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/faults/gateway.hpp"

namespace trevalo::e2e::faults {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using ChatFaults = Gateway;

// A refusal or a broken connection before any answer: one reply of 500, with streaming as
// without, each counted as an error. With streaming nothing was sent yet when the stream failed,
// so the client gets the error itself rather than a 200 that ends at once.
TEST_F(ChatFaults, FailuresBeforeTheAnswer) {
    struct Case {
        std::string model;
        std::string upstream;  // the fake's directives; the "openai" host is refused at CONNECT
        std::string provider;
        std::string message;  // the start of the 500 message; empty: the call alone succeeds
        // The start of the stream's error text; empty: the HTTP client's text of the 500 message.
        std::string stream_error;
    };
    const std::vector<Case> cases = {
        {"chat-429", "gpt+fail-429", "openrouter", "API error: HTTP 429 Too Many Requests: {",
         "Invalid status code: 429 Too Many Requests"},
        {"chat-500", "gpt+fail-500", "openrouter", "API error: HTTP 500 Internal Server Error: {",
         "Invalid status code: 500 Internal Server Error"},
        {"chat-503", "gpt+fail-503", "openrouter", "API error: HTTP 503 Service Unavailable: {",
         "Invalid status code: 503 Service Unavailable"},
        {"chat-599", "gpt+status-599", "openrouter", "API error: HTTP 599 <unknown status code>: {",
         "Invalid status code: 599 <unknown status code>"},
        {"chat-reset", "gpt+reset", "openrouter", "Request error: ", ""},
        {"chat-refused", "gpt", "openai", "Request error: ", ""},
        {"wrong-type", "gpt+wrong-content-type", "openrouter", "",
         "Invalid header value: \"text/plain"},
    };
    std::vector<ModelSpec> models;
    for (const auto& c : cases) models.push_back({c.model, {}, {{c.provider, c.upstream}}});
    start(models);

    int requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        std::optional<std::string> message;
        if (!c.message.empty()) {
            const Reply reply = send(chat(c.model, false));
            ++requests;
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.headers.get("content-type"), "application/json");
            message = error_message(reply, "server_error");
            ASSERT_TRUE(message) << reply.body;
            EXPECT_THAT(*message, StartsWith(c.message));
            EXPECT_GT(message->size(), c.message.size()) << "the cause is named";
            // The upstream's own error body is passed on whole.
            if (c.message.starts_with("API error")) {
                EXPECT_THAT(*message, AllOf(HasSubstr(R"("error")"), EndsWith("}")));
            }
            EXPECT_THAT(line_with("Chat error: " + *message),
                        HasSubstr(" ERROR nimbra_trevalo_server::api::chat: Chat error: "));
        }

        Client client(sandbox_.rest_socket());
        client.send(chat(c.model, true));
        ++requests;
        const auto streamed = client.read_reply();
        ASSERT_TRUE(streamed);
        EXPECT_EQ(streamed->status, 500);
        EXPECT_EQ(streamed->headers.get("content-type"), "application/json");
        const auto stream_message = error_message(*streamed, "server_error");
        ASSERT_TRUE(stream_message) << streamed->body;
        // A failure to send is the same HTTP client error in both modes.
        const std::string stream_error =
            c.stream_error.empty() ? message->substr(std::string_view("Request error: ").size())
                                   : c.stream_error;
        EXPECT_THAT(*stream_message, StartsWith(stream_error));
        EXPECT_THAT(line_with("Chat stream error: " + *stream_message),
                    HasSubstr(" ERROR nimbra_trevalo_server::api::chat: Chat stream error: "));
        // A whole reply: the connection serves the next request.
        client.send(get("/health"));
        const auto health = client.read_reply();
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }

    // The refused tunnel never reached a request; every other attempt did, through its tunnel.
    bool refused = false;
    for (const auto& tunnel : upstream_->log().connects()) {
        if (tunnel.target == "api.openai.com:443") refused = !tunnel.accepted;
    }
    EXPECT_TRUE(refused);
    for (const auto& sent : upstream_->log().requests()) {
        EXPECT_EQ(sent.tunnel, "openrouter.ai:443");
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-faults-openrouter");
    }
    // Each request once. A reset on a reused pooled connection may be the exception: a pooled
    // connection found closed before the request went out carries it once more on a fresh one.
    std::vector<std::string> upstream_models;
    std::size_t resets = 0;
    for (const auto& sent : upstream_->log().requests()) {
        const std::string model = nlohmann::json::parse(sent.body).value("model", "");
        if (model == "gpt+reset") {
            ++resets;
        } else {
            upstream_models.push_back(model);
        }
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        if (c.provider == "openrouter" && c.upstream != "gpt+reset") {
            expected.insert(expected.end(), c.message.empty() ? 1 : 2, c.upstream);
        }
    }
    EXPECT_EQ(upstream_models, expected);
    EXPECT_GE(resets, 2u);
    EXPECT_LE(resets, 4u);
    EXPECT_EQ(metrics(), counters(requests, requests));
}

// Faults inside an event stream after its 200: the events sent stay sent. A failed stream ends
// with one event holding the error (the form the SDKs raise) and a body cut short, never with
// "[DONE]"; none of it is an error of the metrics.
TEST_F(ChatFaults, FaultsInsideTheEventStream) {
    struct Case {
        std::string model;
        std::string upstream;
        std::string content;  // the deltas' text the client receives
        std::string error;    // the start of the last event's error message; empty: "[DONE]"
        std::string log;      // a log line the fault leaves
        bool upstream_whole;  // the fake wrote its answer to the end
    };
    const std::vector<Case> cases = {
        {"cut", "gpt+chunks-5+cut-after-2", chunk_words(1, 2), "error reading response body",
         "nimbra_trevalo_server::api::chat: Stream error: ", false},
        {"no-done", "gpt+chunks-3+no-done", chunk_words(1, 3), "Stream ended",
         "nimbra_trevalo_server::api::chat: Stream error: Stream ended", true},
        {"error-event", "gpt+chunks-3+error-event", chunk_words(1, 3), "fake upstream stream error",
         "nimbra_trevalo_server::api::chat: Stream error: fake upstream stream error", true},
        // A malformed chunk is skipped with a warning; the stream goes on to its end.
        {"bad-chunk", "gpt+chunks-3+bad-json", chunk_words(1, 3), "",
         "WARN nimbra_trevalo_lib::providers::openai: Failed to parse stream chunk: ", true},
        {"wrong-shape", "gpt+chunks-3+wrong-shape", chunk_words(1, 3), "",
         "Failed to parse stream chunk: ", true},
    };
    std::vector<ModelSpec> models;
    for (const auto& c : cases) models.push_back(chat_model(c.model, c.upstream));
    start(models);

    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Client client(sandbox_.rest_socket());
        client.send(chat(c.model, true));
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        auto events = events_of(reply->body);
        ASSERT_FALSE(events.empty());
        const Event last = events.back();
        events.pop_back();
        EXPECT_EQ(contents_of(events), c.content);
        EXPECT_EQ(reply->body.find("[DONE]") != std::string::npos, c.error.empty());
        EXPECT_THAT(line_with(c.log), Not(IsEmpty()));
        if (c.error.empty()) {
            EXPECT_TRUE(last.done());
            EXPECT_FALSE(reply->cut);
            client.send(get("/health"));
            const auto health = client.read_reply();
            ASSERT_TRUE(health) << "the stream's end left the connection unusable";
            EXPECT_EQ(health->status, 200);
        } else {
            ASSERT_TRUE(last.error()) << last.data;
            EXPECT_THAT(*last.error(), StartsWith(c.error));
            EXPECT_TRUE(reply->cut) << "a failed stream ended as a complete body";
        }

        ASSERT_TRUE(upstream_->log().wait_for_answers(++answers));
        EXPECT_EQ(upstream_->log().answers().back().whole, c.upstream_whole);
    }
    const int count = static_cast<int>(cases.size());
    EXPECT_EQ(metrics(), counters(count, 0));
    // One handler line per failed stream, none for those that reached "[DONE]".
    sync_log();
    EXPECT_EQ(lines_with("Stream error: "), 3u);
}

// A client that goes away mid-stream: the gateway keeps serving, the request is no error, and the
// stream body writes nothing more. Its upstream transfer is broken off at once: read to its end,
// this stream would take 100 s.
TEST_F(ChatFaults, ClientLeavingMidStream) {
    start({chat_model("long", "gpt+chunks-10000+delay-10"), chat_model("short", "gpt+chunks-2")});
    {
        Client client(sandbox_.rest_socket());
        client.send(chat("long", true));
        const auto head = client.read_head();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        const auto first = client.read_chunk();
        ASSERT_TRUE(first);
        EXPECT_THAT(*first, HasSubstr(R"("content":"chunk1 ")"));
    }  // closed here, 9,999 chunks early

    ASSERT_TRUE(upstream_->log().wait_for_answers(1));
    EXPECT_FALSE(upstream_->log().answers().front().whole);

    // The next stream on a new connection is whole.
    Client client(sandbox_.rest_socket());
    client.send(chat("short", true));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    const auto events = events_of(reply->body);
    EXPECT_EQ(contents_of(events), chunk_words(1, 2));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().done());
    EXPECT_EQ(metrics(), counters(2, 0));
    // The abandoned stream wrote no failure.
    sync_log();
    EXPECT_EQ(lines_with("Stream error: "), 0u);
}

// A client that goes away while its request waits for a silent upstream: the handling is
// abandoned and the upstream transfer with it, long before any time limit. Nothing is counted as
// an error, no error line is written, and no further backend is tried for it. A streamed chat
// waits there for its first chunk, the upstream silent before its head or after it.
TEST_F(ChatFaults, ClientLeavingWhileTheUpstreamIsSilent) {
    start(
        {chat_model("silent", "gpt+hang"),
         chat_model("stalled", "gpt+stall"),
         {"speech", {"tts"}, {{"openrouter", "voice+hang", 1, 1}, {"openrouter", "voice", 1, 2}}},
         {"whisper", {"stt"}, {{"openrouter", "whisper+hang", 1}, {"openrouter", "whisper", 2}}}});
    const std::vector<std::string> requests = {chat("silent", false), chat("silent", true),
                                               chat("stalled", true), speech("speech"),
                                               transcription("whisper")};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        Client client(sandbox_.rest_socket());
        client.send(requests[i]);
        ASSERT_TRUE(upstream_->log().wait_for(i + 1));
        client.close();
        // The fake holds a hanging answer until its connection closes.
        ASSERT_TRUE(upstream_->log().wait_for_answers(i + 1));
        EXPECT_FALSE(upstream_->log().answers().back().whole);
    }
    const int count = static_cast<int>(requests.size());
    EXPECT_EQ(metrics(), counters(count, 0));
    sync_log();
    EXPECT_EQ(lines_with("Chat error: "), 1u);  // the log sync's own
    EXPECT_EQ(lines_with("Stream error: "), 0u);
    EXPECT_EQ(lines_with("TTS error: "), 0u);
    EXPECT_EQ(lines_with("STT error: "), 0u);
    EXPECT_EQ(lines_with("provider failed, trying next"), 0u);
    EXPECT_EQ(upstream_->log().size(), requests.size());
}

// A client that reads a long, fast stream late gets every event in order: the gateway holds the
// upstream back instead of dropping or reordering.
TEST_F(ChatFaults, SlowReaderGetsTheWholeStream) {
    start({chat_model("long", "gpt+chunks-5000")});
    Client client(sandbox_.rest_socket());
    client.send(chat("long", true));
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    // Nothing is read while the upstream finishes sending what the buffers take.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string body;
    while (auto chunk = client.read_chunk()) {
        if (chunk->empty()) break;
        body += *chunk;
    }
    const auto events = events_of(body);
    EXPECT_EQ(contents_of(events), chunk_words(1, 5000));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().done());
    ASSERT_TRUE(upstream_->log().wait_for_answers(1));
    EXPECT_TRUE(upstream_->log().answers().front().whole);
    EXPECT_EQ(metrics(), counters(1, 0));
}

// SIGTERM while streams are open and their upstreams still sending: the upstream transfers keep
// finishing work while the event loop winds down, and the process still exits cleanly.
TEST_F(ChatFaults, ShutdownWithStreamsStillFlowing) {
    start({chat_model("endless", "gpt+chunks-10000+delay-2")});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        auto& client = clients.emplace_back(std::make_unique<Client>(sandbox_.rest_socket()));
        client->send(chat("endless", true));
        const auto head = client->read_head();
        ASSERT_TRUE(head);
        ASSERT_EQ(head->status, 200);
        ASSERT_TRUE(client->read_chunk());
    }
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(), 0) << server_->error_output();
    server_.reset();
}

}  // namespace
}  // namespace trevalo::e2e::faults

/*
 * Runs the provider's streaming chat call against a fake upstream and checks both ends: the
 * request the upstream logged and the chunks the consumer received. The model string picks the
 * scenario, so "m+fail-401" is answered with a 401. Each test starts its own fake, provider and
 * io_context, drives a coroutine with run() and hands the collected chunks to split(), which
 * enforces the rules every stream must keep. Later tests swap the plain collector for a slow
 * consumer or for one that leaves early.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "fixture.hpp"

namespace trevalo::providers::testing {
namespace {

// What a consumer saw: the pieces and the final chunk.
struct Outcome {
    std::vector<ChatResponseChunk> pieces;
    ChatResponseChunk last;
};

// Parts the chunks into pieces and final chunk and checks the stream's shape on the way: exactly
// one chunk is done, it comes last, and an error may appear only there. A stream that failed must
// therefore still deliver one chunk.
Outcome split(std::vector<ChatResponseChunk> chunks) {
    EXPECT_FALSE(chunks.empty());
    // EXPECT does not stop the function, so this return keeps back() from being called on an empty
    // vector.
    if (chunks.empty()) return {};
    // The last chunk is copied out before pop_back() destroys it.
    Outcome outcome{{}, chunks.back()};
    chunks.pop_back();
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(chunk.done);
        EXPECT_FALSE(chunk.error.has_value());
    }
    outcome.pieces = std::move(chunks);
    EXPECT_TRUE(outcome.last.done);
    // The final chunk carries the first id the upstream sent, or none.
    EXPECT_EQ(outcome.last.id, outcome.pieces.empty() ? "" : outcome.pieces.front().id);
    return outcome;
}

TEST(OpenAIChatStream, AsksForAnEventStreamAndPassesEveryPieceOn) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    ChatRequest request = chat_request("m");
    request.stream = false;  // the provider decides
    const Outcome outcome = split(run(io, stream_all(provider, request)));

    const auto requests = fake->log().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(header_count(sent, "Accept"), 1u);
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    // Comparing the whole body shows that the caller's stream = false was overridden, and any
    // additional field would fail the test.
    EXPECT_EQ(sent.body,
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})");

    // The undisturbed stream is five pieces: three of content, one with the finish reason, one
    // with the usage. Other tests here count against that five.
    const std::string id = "chatcmpl-fake-1";
    ChatResponseChunk finish{.id = id, .finish_reason = "stop"};
    ChatResponseChunk usage{.id = id, .usage = Usage{10, 3, 13}};
    const std::vector<ChatResponseChunk> expected = {{.id = id, .content = "chunk1 "},
                                                     {.id = id, .content = "chunk2 "},
                                                     {.id = id, .content = "chunk3 "},
                                                     finish,
                                                     usage};
    EXPECT_EQ(outcome.pieces, expected);
    // Fields not named here keep their defaults, so the final chunk must repeat neither the
    // content, the finish reason nor the usage.
    EXPECT_EQ(outcome.last, (ChatResponseChunk{.id = id, .done = true}));
}

// Only the first fragment carries id, type and function name; the later ones hold argument text
// alone under the same index 0. Joining them, "" then {"city": then "Paris"}, is left to the
// consumer.
TEST(OpenAIChatStream, ToolCallFragmentsArriveUnmerged) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    const Outcome outcome = split(run(io, stream_all(provider, chat_request("m+tools+chunks-1"))));
    std::vector<std::vector<ToolCallDelta>> fragments;
    for (const auto& piece : outcome.pieces) {
        // Pieces without tool calls are passed over, so only the fragments and their order are
        // compared.
        if (piece.tool_calls) fragments.push_back(*piece.tool_calls);
    }
    const std::vector<std::vector<ToolCallDelta>> expected = {
        {{0, "call_fake_1", "function", FunctionCallDelta{"get_weather", ""}}},
        {{0, std::nullopt, std::nullopt, FunctionCallDelta{std::nullopt, R"({"city":)"}}},
        {{0, std::nullopt, std::nullopt, FunctionCallDelta{std::nullopt, R"("Paris"})"}}},
    };
    EXPECT_EQ(fragments, expected);
    EXPECT_FALSE(outcome.last.error.has_value());
}

// Whatever goes wrong, opening the stream itself succeeds and the failure arrives as the final
// chunk's error. Pieces received earlier are kept: "m+cut-after-2" still yields 2, and "m+no-done"
// yields all 5 and yet ends in an error. A 201 is refused too, although it is a success status.
TEST(OpenAIChatStream, EveryUpstreamFailureEndsTheStreamWithItsText) {
    struct Case {
        std::string model;
        std::size_t pieces;
        std::string error;  // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"m+fail-401", 0, "Invalid status code: 401 Unauthorized"},
        {"m+fail-500", 0, "Invalid status code: 500 Internal Server Error"},
        {"m+status-201", 0, "Invalid status code: 201 Created"},
        {"m+status-599", 0, "Invalid status code: 599 <unknown status code>"},
        {"m+wrong-content-type", 0, R"(Invalid header value: "text/plain")"},
        {"m+no-done", 5, "Stream ended"},
        {"m+cut-after-2", 2, "error reading response body from http://", true},
        {"m+reset", 0, "error sending request to http://", true},
        {"m+error-event", 4, "fake upstream stream error"},
    };
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    // One capture spans all the cases, so the single check after the loop covers every failure.
    diag::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Outcome outcome = split(run(io, stream_all(provider, chat_request(c.model))));
        EXPECT_EQ(outcome.pieces.size(), c.pieces);
        // This must be fatal, as the checks below dereference the error.
        ASSERT_TRUE(outcome.last.error.has_value());
        if (c.prefix) {
            EXPECT_TRUE(outcome.last.error->starts_with(c.error)) << *outcome.last.error;
        } else {
            EXPECT_EQ(outcome.last.error, c.error);
        }
        // Error text reaches the consumer, so the API key must not appear in it.
        EXPECT_EQ(outcome.last.error->find(kTestKey), std::string::npos);
    }
    EXPECT_TRUE(capture.events().empty());  // failures go to the consumer, not to the log
}

TEST(OpenAIChatStream, AnUndecodableEventIsLoggedAndSkipped) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    for (const std::string model : {"m+bad-json", "m+wrong-shape"}) {
        SCOPED_TRACE(model);
        // Made anew for each model, so the count of one event below is not mixed with the previous
        // round's.
        diag::ScopedCapture capture;
        const Outcome outcome = split(run(io, stream_all(provider, chat_request(model))));
        // Five is also the count for plain "m": the bad event yields no piece and takes no other
        // piece with it.
        EXPECT_EQ(outcome.pieces.size(), 5u);
        EXPECT_FALSE(outcome.last.error.has_value());
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, diag::Level::Warn);
        EXPECT_EQ(events[0].target, "nimbra_trevalo_lib::providers::openai");
        EXPECT_TRUE(events[0].message.starts_with("Failed to parse stream chunk: "))
            << events[0].message;
        EXPECT_EQ(events[0].field("provider"), "openai");
    }
}

TEST(OpenAIChatStream, TheTotalTimeLimitEndsAnOpenStream) {
    struct Case {
        std::string model;
        bool some_pieces;
    };
    const std::vector<Case> cases = {
        {"m+chunks-1000+delay-50", true},  // would take 50 s
        {"m+stall", false},
        {"m+hang", false},
    };
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake), short_limit());
    // The stream that delivers must show its first events before the limit even on a loaded
    // machine under a sanitizer; the silent ones can keep the short limit.
    upstream::ClientOptions delivering_limit = upstream::testing::test_client_options();
    // At 50 ms a chunk, two seconds leave room for about 40 of the 1000 chunks, so pieces arrive
    // and the limit still strikes well before the end.
    delivering_limit.total_timeout = std::chrono::seconds(2);
    auto delivering = make_provider(base_url(*fake), delivering_limit);
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Outcome outcome = split(
            run(io, stream_all(c.some_pieces ? delivering : provider, chat_request(c.model))));
        // Works both ways: the delivering stream must have yielded something, the silent ones
        // nothing.
        EXPECT_EQ(!outcome.pieces.empty(), c.some_pieces);
        ASSERT_TRUE(outcome.last.error.has_value());
        EXPECT_NE(outcome.last.error->find("timed out"), std::string::npos) << *outcome.last.error;
    }
}

// Collects until receive() yields nothing. The receiver is taken by value, so the coroutine owns
// it across every suspension.
asio::awaitable<std::vector<ChatResponseChunk>> collect_slowly(ChunkReceiver receiver) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<ChatResponseChunk> chunks;
    while (auto chunk = co_await receiver.receive()) {
        chunks.push_back(std::move(*chunk));
        // Let the producer run ahead between takes, so the channel fills and the transfer
        // pauses and resumes many times.
        for (int i = 0; i < 20; ++i) co_await asio::post(executor, asio::use_awaitable);
    }
    co_return chunks;
}

asio::awaitable<std::vector<ChatResponseChunk>> stream_slowly(
    std::shared_ptr<const OpenAIProvider> provider, ChatRequest request) {
    auto receiver = co_await provider->chat_stream(std::move(request));
    // The return type has no place for an error, so a failure to open the stream becomes an
    // exception.
    if (!receiver) throw std::runtime_error(receiver.error().to_string());
    co_return co_await collect_slowly(std::move(*receiver));
}

// Comparing each piece by position finds a chunk that was lost, doubled or moved. The numbering
// starts at 1, so piece 0 must read "chunk1 ".
TEST(OpenAIChatStream, ASlowConsumerLosesNothing) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    const Outcome outcome =
        split(run(io, stream_slowly(provider, chat_request("m+chunks-3000+no-usage"))));
    ASSERT_EQ(outcome.pieces.size(), 3001u);  // the content chunks and the finish chunk
    for (std::size_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(outcome.pieces[i].content, "chunk" + std::to_string(i + 1) + " ");
    }
    EXPECT_FALSE(outcome.last.error.has_value());
}

asio::awaitable<std::size_t> take_then_leave(std::shared_ptr<const OpenAIProvider> provider,
                                             ChatRequest request, std::size_t count) {
    auto receiver = co_await provider->chat_stream(std::move(request));
    if (!receiver) throw std::runtime_error(receiver.error().to_string());
    // The count is tested before each receive: with a count of 3, three chunks are taken and a
    // fourth is never asked for.
    std::size_t taken = 0;
    while (taken < count && co_await receiver->receive()) ++taken;
    co_return taken;  // dropping the receiver here
}

// The task stops with the consumer: the upstream transfer is broken off, not read to its end.
TEST(OpenAIChatStream, AConsumerThatLeavesEndsTheUpstreamTransferWithoutAnError) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    diag::ScopedCapture capture;
    asio::io_context io;
    // run() returns once no work is left: the detached task included, so it has ended. Read to
    // its end, this stream would take 50 s, beyond the client's time limit.
    EXPECT_EQ(run(io, take_then_leave(provider, chat_request("m+chunks-10000+delay-5"), 3)), 3u);
    EXPECT_TRUE(capture.events().empty());
    // Waits until the upstream has recorded its answer, because front() needs an entry to exist.
    ASSERT_TRUE(fake->log().wait_for_answers(1));
    EXPECT_FALSE(fake->log().answers().front().whole);

    // The instance serves on as before.
    const Outcome outcome = split(run(io, stream_all(provider, chat_request("m"))));
    // The full five pieces again, so the abandoned stream left nothing behind in the next one.
    EXPECT_EQ(outcome.pieces.size(), 5u);
    EXPECT_FALSE(outcome.last.error.has_value());
}

}  // namespace
}  // namespace trevalo::providers::testing

/*
 * Checks that open_stream returns once the final head is in and that the body is then pulled with
 * next_block or read_to_end, under back pressure, cancellation and a total time limit. Each test
 * scripts a TestServer handler, which runs on the server's own thread, while run drives the client
 * on the test's io_context; Gate and Notice carry signals between the two. Handlers refer to
 * locals of the test, so those are declared before the server and outlive it. Reads of a stream
 * have to follow one another on the io_context that opened it, a rule the death test breaks on
 * purpose.
 */
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <stop_token>
#include <thread>

#include "check/expects.hpp"
#include "client_fixture.hpp"

namespace trevalo::upstream::testing {
namespace {

// With chunked framing the head gives no body length, so a handler can send it alone and decide
// later when, or whether, pieces follow.
constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(StreamingResponse, OpensOnceTheHeadersAreInBeforeAnyBody) {
    Gate body_allowed;
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        co_await exchange.write(kEventStreamHead);
        co_await body_allowed.wait();
        // The zero-length chunk ends the body; without it read_to_end could not tell a finished
        // body from one still on its way.
        const std::string body = chunk("data: a\n\n") + chunk("data: b\n\n") + "0\r\n\r\n";
        co_await exchange.write(body);
        co_return false;
    });
    asio::io_context ioc;
    // The time limit only turns a client that waits for the body into a failure instead of a hang.
    auto stream = run(ioc, make_client(guarded_options())
                               .open_stream(post_json(server.url("/v1/chat/completions"), "{}")));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->headers().find("Content-Type"), "text/event-stream");

    body_allowed.open();
    auto body = run(ioc, stream->read_to_end());
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "data: a\n\ndata: b\n\n");
    // Reading past the end is allowed and is no error: the result holds a value, and that value is
    // an empty optional. A failed read would hold no value at all.
    auto after_end = run(ioc, stream->next_block());
    ASSERT_TRUE(after_end);
    EXPECT_FALSE(after_end->has_value());
}

TEST(StreamingResponse, OpensOnTheFinalAnswerAfterInterimAnswersAndRedirects) {
    TestServer server([](Exchange& exchange) -> asio::awaitable<bool> {
        const std::string& target = exchange.request.target;
        if (target == "/interim") {
            // Both answers leave in one write, so the client has to skip the 100 and find the real
            // head further on in the same bytes.
            co_return co_await exchange.write(
                "HTTP/1.1 100 Continue\r\n\r\n"
                "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok");
        }
        if (target == "/moved") {
            // The redirect has a body of its own, which must not reach the stream: the check below
            // expects exactly "ok".
            co_return co_await exchange.respond(302, "moved away", location_header("/final"));
        }
        std::vector<std::pair<std::string, std::string>> headers = {{"X-Final", "yes"}};
        co_return co_await exchange.respond(200, "ok", std::move(headers));
    });
    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options());
    for (const char* target : {"/interim", "/moved"}) {
        SCOPED_TRACE(target);
        auto stream = run(ioc, client.open_stream(get(server.url(target))));
        ASSERT_TRUE(stream) << stream.error().message;
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(stream->headers().find("X-Final"), "yes");
        // Location came only with the 302, so finding it here would mean that headers of a skipped
        // answer were kept.
        EXPECT_FALSE(stream->headers().find("Location"));
        auto body = run(ioc, stream->read_to_end());
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, "ok");
    }
}

// A refusal by status is not a failure of open_stream: the 401 opens like any answer and its body
// can be read for the reason. A 204 has no body, so its stream has to end at once instead of
// waiting for bytes.
TEST(StreamingResponse, DeliversBodilessAndRefusalAnswers) {
    TestServer server([](Exchange& exchange) -> asio::awaitable<bool> {
        if (exchange.request.target == "/empty") co_return co_await exchange.respond(204, "");
        co_return co_await exchange.respond(401, R"({"error":{"message":"bad key"}})");
    });
    const struct {
        const char* target;
        std::uint16_t status;
        const char* body;
    } cases[] = {
        {"/empty", 204, ""},
        {"/denied", 401, R"({"error":{"message":"bad key"}})"},
    };
    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto stream = run(ioc, client.open_stream(get(server.url(c.target))));
        ASSERT_TRUE(stream) << stream.error().message;
        EXPECT_EQ(stream->status(), c.status);
        auto body = run(ioc, stream->read_to_end());
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, c.body);
    }
}

// The period is a prime, so the pattern does not line up with blocks of a power-of-two size:
// offset 0 gives 0, while offset 65536 gives 65536 % 251 = 25. A lost, repeated or swapped block
// therefore shows as a mismatch.
char pattern_at(std::size_t offset) {
    return static_cast<char>(offset % 251);
}

// The body of `total` patterned bytes, in pieces for writing, framed as chunks if asked.
class PatternBody {
  public:
    PatternBody(std::size_t total, bool chunked) : total_(total), chunked_(chunked) {}

    // The bytes to write next, empty once everything was written.
    std::string& pending() {
        // The caller erases what it has written from the returned string. Only an emptied string
        // is refilled, so after a partial write the next call hands back the rest.
        if (pending_.empty() && !finished_) refill();
        return pending_;
    }

  private:
    void refill() {
        // A chunked body still owes its closing zero chunk after the last payload byte, while a
        // plain one leaves pending_ empty. finished_ stops further refills; without it the closing
        // chunk would be produced again and again.
        if (sent_ == total_) {
            if (chunked_) pending_ = "0\r\n\r\n";
            finished_ = true;
            return;
        }
        // Pieces are 64 KiB and the last one may be shorter; a total of 32 MiB makes 512 full
        // pieces.
        const std::size_t size = std::min<std::size_t>(64u << 10, total_ - sent_);
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = pattern_at(sent_ + i);
        // Counts payload bytes only, not the chunk framing, since the pattern and the comparison
        // with total_ go by offsets in the body.
        sent_ += size;
        pending_ = chunked_ ? chunk(payload) : std::move(payload);
    }

    const std::size_t total_;
    const bool chunked_;
    std::size_t sent_ = 0;
    bool finished_ = false;
    std::string pending_;
};

TEST(StreamingResponse, SlowConsumerPausesTheTransferInsteadOfBuffering) {
    // Far more than the socket buffers hold (about 4 MiB here), so the server can only finish if
    // the client reads.
    constexpr std::size_t kTotal = 32u << 20;
    // 32 KiB is a 1024th of the body, so a client that kept on buffering would soon exceed it.
    constexpr std::size_t kLimit = 32u << 10;
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with content length");
        Notice server_blocked;
        // A plain bool shared with the server's thread. The handler writes it before
        // server_blocked.set() and the test reads it only after the wait has succeeded; that order
        // keeps the two accesses apart.
        bool blocked_before_the_end = false;
        TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
            // Built before co_await: GCC 12 mishandles temporaries of a ?: inside co_await.
            const std::string head = "HTTP/1.1 200 OK\r\n" +
                                     (chunked ? std::string("Transfer-Encoding: chunked")
                                              : "Content-Length: " + std::to_string(kTotal)) +
                                     "\r\n\r\n";
            co_await exchange.write(head);
            PatternBody body(kTotal, chunked);
            tcp::socket& socket = exchange.connection.socket();
            // In non-blocking mode write_some reports would_block when the socket buffers are
            // full. In blocking mode it would hold up the server's thread, and the handler could
            // not report that it is stuck.
            socket.non_blocking(true);
            boost::system::error_code ec;
            while (!body.pending().empty()) {
                const std::size_t n = socket.write_some(asio::buffer(body.pending()), ec);
                if (ec) break;
                // write_some may take only part of the piece, so just the n bytes written are
                // removed.
                body.pending().erase(0, n);
            }
            // The loop above writes only while bytes are left, so would_block here means that the
            // server stopped before the end of the body.
            blocked_before_the_end = ec == asio::error::would_block;
            // A full buffer is the expected outcome, so it is cleared to let the second loop run.
            // A real socket error stays in ec and skips that loop.
            if (blocked_before_the_end) ec.clear();
            // Set whatever ended the first loop, so the test goes on to its checks at once instead
            // of sitting out the wait.
            server_blocked.set();
            while (!ec && !body.pending().empty()) {
                // Waits for room in the socket as the client reads. redirect_error puts a failure
                // into ec instead of throwing, and the loop condition then ends the writing.
                co_await asio::async_write(socket, asio::buffer(body.pending()),
                                           asio::redirect_error(asio::use_awaitable, ec));
                // async_write completes only with the whole buffer written or with an error, so
                // nothing that is still needed is dropped here.
                body.pending().clear();
            }
            co_return false;
        });

        ClientOptions options = guarded_options();
        options.stream_buffer_limit = kLimit;
        asio::io_context ioc;
        // The client is a temporary that is gone before the first read, so the stream has to work
        // without it.
        auto stream = run(ioc, make_client(options).open_stream(get(server.url("/audio"))));
        ASSERT_TRUE(stream) << stream.error().message;

        // Nobody reads: the server's writes must come to a stop with the client holding little.
        ASSERT_TRUE(server_blocked.wait());
        EXPECT_TRUE(blocked_before_the_end);
        EXPECT_LE(stream->buffered_bytes(), kLimit);

        // Checks the pattern block by block instead of collecting 32 MiB. The lambda holds
        // references to locals and has to outlive its coroutine, which it does because run
        // finishes the coroutine first.
        auto read_all = [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
            std::size_t received = 0;
            bool intact = true;
            for (;;) {
                auto block = co_await stream->next_block();
                // Stops on an error as well as at the end of the body. block.has_value() is false
                // for an error, so a transfer that breaks off is not reported as intact.
                if (!block || !*block) co_return std::pair(received, intact && block.has_value());
                for (std::size_t i = 0; i < (*block)->size() && intact; ++i) {
                    intact = (**block)[i] == pattern_at(received + i);
                }
                // Advanced only after the comparison, which uses received as the body offset of
                // the block's first byte.
                received += (*block)->size();
                intact = intact && stream->buffered_bytes() <= kLimit;
            }
        };
        const auto [received, intact] = run(ioc, read_all());
        EXPECT_EQ(received, kTotal);
        EXPECT_TRUE(intact);
    }
}

TEST(StreamingResponse, DroppingTheStreamClosesTheConnection) {
    Notice closed;
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        if (exchange.request.target != "/endless") co_return co_await exchange.respond(200, "ok");
        if (!co_await exchange.write(kEventStreamHead)) co_return false;
        const std::string piece = chunk("data: " + std::string(1000, 'x') + "\n\n");
        // The body never ends by itself: the loop runs until a write fails, which happens once the
        // client has closed the connection.
        while (co_await exchange.write(piece)) {
        }
        closed.set();
        co_return false;
    });
    // A time limit longer than the wait for `closed`: only dropping the stream may close it.
    ClientOptions options = test_client_options();
    options.total_timeout = std::chrono::minutes(10);
    asio::io_context ioc;
    const HttpClient client = make_client(options);
    {
        // The inner scope destroys the stream while the client and the io_context live on, so
        // closing the connection is left to the stream's destructor.
        auto stream = run(ioc, client.open_stream(get(server.url("/endless"))));
        ASSERT_TRUE(stream) << stream.error().message;
        // Reading a few blocks first makes sure that the stream is dropped in the middle of a
        // running transfer.
        for (int i = 0; i < 3; ++i) {
            auto block = run(ioc, stream->next_block());
            ASSERT_TRUE(block && *block);
        }
    }
    EXPECT_TRUE(closed.wait());

    // A dropped stream must not spoil the client for later requests.
    auto after = run(ioc, client.perform(get(server.url("/"))));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "ok");
}

// A stop requested from another thread ends the request wherever it is: the open or the read
// under way fails as cancelled, and the server sees the connection close, without any time limit.
TEST(StreamingResponse, AStopFromAnyThreadEndsTheRequestAndItsConnection) {
    enum class When { BeforeSending, AwaitingTheHead, ReadingTheBody };
    struct Case {
        std::string name;
        When when;
    };
    for (const auto& c : std::vector<Case>{{"before it is sent", When::BeforeSending},
                                           {"while its head is awaited", When::AwaitingTheHead},
                                           {"while its body is read", When::ReadingTheBody}}) {
        SCOPED_TRACE(c.name);
        // Only the last case needs an opened stream, so only there does the server send a head and
        // a first block; in the others it stays silent.
        const bool head = c.when == When::ReadingTheBody;
        Notice received;
        Notice closed;
        TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
            if (head) {
                const std::string start = std::string(kEventStreamHead) + chunk("data: a\n\n");
                co_await exchange.write(start);
            }
            co_return co_await hold_until_closed(exchange, received, closed);
        });
        asio::io_context ioc;
        const HttpClient client = make_client(guarded_options());
        std::stop_source stop;
        // Declared after the notices and the stop source its thread uses. A jthread joins in its
        // destructor, so the thread is over before they are destroyed, even if an ASSERT returns
        // early.
        std::jthread stopper;
        // The token is already stopped when open_stream receives it, so the request must not reach
        // the server at all.
        if (c.when == When::BeforeSending) stop.request_stop();
        if (c.when == When::AwaitingTheHead) {
            stopper = std::jthread([&] {
                // Waits until the server has the request, so the stop falls into the wait for the
                // head. It needs a thread of its own because the test's thread is held in run by
                // then.
                if (received.wait()) stop.request_stop();
            });
        }
        auto opened = run(ioc, client.open_stream(get(server.url("/events")), stop.get_token()));
        std::optional<HttpErrorKind> failure;
        if (head) {
            ASSERT_TRUE(opened) << opened.error().message;
            auto first = run(ioc, opened->next_block());
            ASSERT_TRUE(first && *first);
            EXPECT_EQ(**first, "data: a\n\n");
            // No more data follows the first block, so the next read can end only through the
            // stop. The stop may come just before that read or during it, and both have to give
            // Cancelled.
            stopper = std::jthread([&] { stop.request_stop(); });
            auto ended = run(ioc, opened->next_block());
            ASSERT_FALSE(ended);
            failure = ended.error().kind;
        } else {
            ASSERT_FALSE(opened);
            failure = opened.error().kind;
        }
        EXPECT_EQ(failure, HttpErrorKind::Cancelled);
        // No handler runs for a request that was never sent, so nothing would set closed in this
        // case.
        if (c.when == When::BeforeSending) {
            EXPECT_TRUE(server.requests().empty());
        } else {
            EXPECT_TRUE(closed.wait());
        }
    }
}

TEST(StreamingResponse, TotalTimeLimitEndsAnOpenStream) {
    Gate never;
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        const std::string start = std::string(kEventStreamHead) + chunk("data: a\n\n");
        co_await exchange.write(start);
        co_await never.wait();
        co_return false;
    });
    ClientOptions options = test_client_options();
    // Has to leave time for the open and the first block. The second read then waits for data the
    // server never sends, so only the limit can end it.
    options.total_timeout = std::chrono::milliseconds(300);
    asio::io_context ioc;
    auto stream =
        run(ioc, make_client(options).open_stream(get(server.url("/v1/chat/completions"))));
    ASSERT_TRUE(stream) << stream.error().message;
    auto first = run(ioc, stream->next_block());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "data: a\n\n");

    auto ended = run(ioc, stream->next_block());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, HttpErrorKind::Timeout);
    // The message has to name the request that ran out of time.
    EXPECT_NE(ended.error().message.find("/v1/chat/completions"), std::string::npos);
}

using StreamMisuse = std::function<void(asio::io_context& opened_on, StreamingResponse& stream)>;

// Opens a stream whose head arrives and whose body never does, so that a read waits, and runs
// `misuse` on it.
void misuse_a_waiting_stream(const StreamMisuse& misuse) {
    Gate never;
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        co_await exchange.write(kEventStreamHead);
        co_await never.wait();
        co_return false;
    });
    asio::io_context ioc;
    auto stream = run(ioc, make_client(guarded_options()).open_stream(get(server.url("/events"))));
    // If the open fails, misuse is not run and the function returns normally; EXPECT_DEATH then
    // fails, so a broken setup cannot pass for a caught misuse.
    if (stream) misuse(ioc, *stream);
}

// Each misuse breaks a precondition of StreamingResponse: its reads must not overlap and must run
// on the executor that opened it. The checked builds stop it where it happens.
TEST(StreamingResponseDeathTest, MisuseFailsItsPrecondition) {
    if (!check::kEnabled) GTEST_SKIP() << "preconditions are checked in the sanitizer builds only";
    // The test server runs on a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // co_spawn only queues the read; it starts when the context runs. The result is dropped, since
    // the process is expected to die first.
    const auto spawn_read = [](asio::io_context& io, StreamingResponse& stream) {
        asio::co_spawn(io, stream.next_block(), asio::detached);
    };
    const struct {
        const char* name;
        StreamMisuse misuse;
        const char* failure;
    } cases[] = {
        {"a read while another one waits",
         [&](asio::io_context& io, StreamingResponse& stream) {
             spawn_read(io, stream);
             // Both reads start within the same io.run(): the first suspends because no body
             // arrives, and the second then finds it still waiting.
             spawn_read(io, stream);
             // An io_context that has run out of work stays stopped, and run() would return at
             // once. restart() makes it usable again after the open.
             io.restart();
             io.run();
         },
         "another read of it was under way"},
        {"the rest of the body read while a read waits",
         [&](asio::io_context& io, StreamingResponse& stream) {
             spawn_read(io, stream);
             asio::co_spawn(io, stream.read_to_end(), asio::detached);
             io.restart();
             io.run();
         },
         "another read of it was under way"},
        {"a read on another event loop",
         [](asio::io_context&, StreamingResponse& stream) {
             // A second io_context has an executor of its own, so this single read already breaks
             // the rule without any overlap.
             asio::io_context other;
             run(other, stream.next_block());
         },
         "off the executor that opened it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The misuse runs in a child process, and the pattern is matched against what that process
        // writes to stderr.
        EXPECT_DEATH(misuse_a_waiting_stream(c.misuse),
                     std::string("precondition failed: .*") + c.failure);
    }
}

}  // namespace
}  // namespace trevalo::upstream::testing

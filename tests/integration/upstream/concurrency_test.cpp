#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <thread>

#include "client_fixture.hpp"

namespace trevalo::upstream::testing {
namespace {

std::string event(std::string_view stream, int index) {
    return "data: " + std::string(stream) + "-" + std::to_string(index) + "\n\n";
}

// Answers "/stream/NAME" with three events naming NAME, each written on its own; anything else
// with 200 "ok".
asio::awaitable<bool> events_or_ok(Exchange& exchange) {
    const std::string& target = exchange.request.target;
    if (!target.starts_with("/stream/")) co_return co_await exchange.respond(200, "ok");
    const std::string name = target.substr(std::string("/stream/").size());
    if (!co_await exchange.write("HTTP/1.1 200 OK\r\nContent-Type: "
                                 "text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) {
        co_return false;
    }
    for (int i = 0; i < 3; ++i) {
        const std::string piece = chunk(event(name, i));
        if (!co_await exchange.write(piece)) co_return false;
    }
    co_return co_await exchange.write("0\r\n\r\n");
}

// Many streams at once on one event loop, every other one given up after its first block: each
// reader gets exactly its own events, and the client stays good for whole requests afterwards.
TEST(HttpClientConcurrency, ManyStreamsOnOneLoopWithClientsLeavingMidStream) {
    constexpr int kStreams = 200;
    TestServer server(events_or_ok);
    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options());
    std::vector<std::optional<bool>> outcomes(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                const std::string name = std::to_string(i);
                auto stream = co_await client.open_stream(get(server.url("/stream/" + name)));
                if (!stream) {
                    outcomes[i] = false;
                    co_return;
                }
                std::string body;
                for (;;) {
                    auto block = co_await stream->next_block();
                    if (!block) break;
                    if (!*block) break;
                    body += **block;
                    // Leaving: the stream is dropped with the rest of its body unread.
                    if (i % 2 == 1) break;
                }
                const std::string all = event(name, 0) + event(name, 1) + event(name, 2);
                outcomes[i] = i % 2 == 1 ? all.starts_with(body) && !body.empty() : body == all;
            },
            asio::detached);
    }
    ioc.run();
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(outcomes[i].has_value()) << "stream " << i;
        EXPECT_TRUE(*outcomes[i]) << "stream " << i;
    }

    ioc.restart();
    for (int i = 0; i < 20; ++i) {
        auto after = run(ioc, client.perform(get(server.url("/"))));
        ASSERT_TRUE(after) << after.error().message;
        EXPECT_EQ(after->body, "ok");
    }
    // The pool holds at most the connections of the streams read to their end.
    EXPECT_LE(server.connections(), static_cast<std::size_t>(kStreams + kStreams / 2));
}

// Requests from several threads at once, each task on a strand of one shared loop, through one
// client: its pool hands connections between the threads without losing or sharing one.
TEST(HttpClientConcurrency, RequestsFromManyThreadsShareOnePool) {
    constexpr int kTasks = 40;
    constexpr int kRequestsPerTask = 10;
    constexpr int kThreads = 4;
    TestServer server(events_or_ok);
    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options());
    std::atomic<int> succeeded{0};
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            asio::make_strand(ioc),
            [&, t]() -> asio::awaitable<void> {
                for (int i = 0; i < kRequestsPerTask; ++i) {
                    const std::string name = std::to_string(t) + "." + std::to_string(i);
                    if (i % 3 == 0) {
                        auto stream =
                            co_await client.open_stream(get(server.url("/stream/" + name)));
                        if (!stream) continue;
                        auto body = co_await stream->read_to_end();
                        if (body && *body == event(name, 0) + event(name, 1) + event(name, 2)) {
                            ++succeeded;
                        }
                        continue;
                    }
                    auto response = co_await client.perform(get(server.url("/")));
                    if (response && response->body == "ok") ++succeeded;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) workers.emplace_back([&] { ioc.run(); });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(succeeded.load(), kTasks * kRequestsPerTask);
    // Connections were reused: never more than the tasks that ran at once.
    EXPECT_LE(server.connections(), static_cast<std::size_t>(kTasks));
}

// An event loop destroyed with requests in flight and connections pooled: nothing of the loop is
// touched afterwards, and the client goes on with another loop.
TEST(HttpClientConcurrency, ALoopEndingWithTransfersInFlightLeavesTheClientUsable) {
    constexpr std::size_t kHanging = 20;
    const HttpClient client = make_client(guarded_options());
    Gate release;
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        if (exchange.request.target == "/hang") co_await release.wait();
        co_return co_await exchange.respond(200, "ok");
    });
    {
        asio::io_context ioc;
        ASSERT_TRUE(run(ioc, client.perform(get(server.url("/")))));  // one pooled connection
        for (std::size_t i = 0; i < kHanging; ++i) {
            asio::co_spawn(
                ioc,
                [&]() -> asio::awaitable<void> {
                    auto stream = co_await client.open_stream(get(server.url("/hang")));
                },
                asio::detached);
            asio::co_spawn(
                ioc,
                [&]() -> asio::awaitable<void> {
                    auto whole = co_await client.perform(get(server.url("/hang")));
                },
                asio::detached);
        }
        ioc.restart();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.requests().size() < 1 + 2 * kHanging &&
               std::chrono::steady_clock::now() < give_up) {
            ioc.run_one_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(server.requests().size(), 1 + 2 * kHanging);
    }
    release.open();

    asio::io_context next;
    auto after = run(next, client.perform(get(server.url("/"))));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->body, "ok");
}

TEST(HttpClientConcurrency, IdleConnectionsAreClosedAfterTheIdleLimit) {
    TestServer server(events_or_ok);
    ClientOptions options = guarded_options();
    options.idle_timeout = std::chrono::milliseconds(50);
    asio::io_context ioc;
    const HttpClient client = make_client(options);
    ASSERT_TRUE(run(ioc, client.perform(get(server.url("/")))));
    ASSERT_TRUE(run(ioc, client.perform(get(server.url("/")))));
    EXPECT_EQ(server.connections(), 1u);
    // What is under test is the passing of time itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(run(ioc, client.perform(get(server.url("/")))));
    EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace trevalo::upstream::testing

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "client_fixture.hpp"
#include "support/upstream/loopback.hpp"
#include "support/upstream/tls_material.hpp"
#include "upstream/detail/pool.hpp"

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

// Requests one after another, each on the next of eight loops in turn, as the gateway spreads its
// client connections over its workers: one upstream connection serves them all, TLS included.
TEST(HttpClientConcurrency, SequentialRequestsOnEveryLoopInTurnShareOneConnection) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        TestServer server(answer("ok"), tls ? std::optional(fixture_identity()) : std::nullopt);
        const HttpClient client = make_client(guarded_options());
        std::array<asio::io_context, 8> loops;
        for (int i = 0; i < 16; ++i) {
            auto response = run(loops[i % loops.size()], client.perform(get(server.url("/"))));
            ASSERT_TRUE(response) << response.error().message;
            EXPECT_EQ(response->body, "ok");
        }
        EXPECT_EQ(server.connections(), 1u);
    }
}

// Loops on threads of their own take connections from one pool and give them back, each wanting
// two at a time where there are fewer than two per loop, so that connections keep moving between
// loops; one loop shuts down while the others go on. No connection is ever held twice or lost,
// and every one still open ends up idle in the pool, once.
TEST(ConnectionPoolConcurrency, LoopsTakingAndGivingBackAtOnce) {
    constexpr int kLoops = 4;
    constexpr int kConnections = 6;
    constexpr int kRounds = 3000;
    constexpr std::string_view kRoute = "https://api.example:443";
    auto pool = std::make_shared<detail::ConnectionPool>(std::chrono::seconds(90));
    LoopbackPairs pairs;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

    std::vector<tcp::socket> servers;
    std::map<const detail::Connection*, int> index;
    for (int i = 0; i < kConnections; ++i) {
        auto pair = pairs.connect(loops[i % kLoops]->get_executor());
        auto connection =
            std::make_unique<detail::Connection>(std::move(pair.client), std::string(kRoute));
        index[connection.get()] = i;
        pool->give_back(std::move(connection));
        servers.push_back(std::move(pair.server));
    }

    std::array<std::atomic<bool>, kConnections> held{};
    std::atomic<int> held_twice{0};
    std::atomic<int> on_another_loop{0};
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l) {
        threads.emplace_back([&, l] {
            asio::io_context& loop = *loops[l];
            // The first loop stops early and shuts down while the others still take.
            const int rounds = l == 0 ? kRounds / 4 : kRounds;
            asio::post(loop, [&] {
                for (int round = 0; round < rounds; ++round) {
                    std::vector<std::unique_ptr<detail::Connection>> taken;
                    for (int want = 0; want < 2; ++want) {
                        auto connection = pool->take(kRoute, loop.get_executor());
                        if (!connection) break;
                        if (connection->loop() != &loop) ++on_another_loop;
                        if (held[index.at(connection.get())].exchange(true)) ++held_twice;
                        taken.push_back(std::move(connection));
                    }
                    for (auto& connection : taken) {
                        held[index.at(connection.get())] = false;
                        pool->give_back(std::move(connection));
                    }
                }
            });
            loop.run();
            if (l == 0) loops[0].reset();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(held_twice.load(), 0);
    EXPECT_EQ(on_another_loop.load(), 0);

    std::set<const detail::Connection*> idle;
    std::vector<std::unique_ptr<detail::Connection>> taken;
    while (auto connection = pool->take(kRoute, loops[1]->get_executor())) {
        idle.insert(connection.get());
        taken.push_back(std::move(connection));
    }
    // What the first loop held when it shut down is closed; the rest is all here.
    int closed = 0;
    for (auto& server : servers) closed += peer_closed(server, std::chrono::milliseconds(0));
    EXPECT_EQ(idle.size() + closed, static_cast<std::size_t>(kConnections));
    EXPECT_EQ(taken.size(), idle.size());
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

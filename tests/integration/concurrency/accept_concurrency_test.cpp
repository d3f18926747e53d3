// The accept loop runs on the first event loop, as the server runs it, and ending it (the
// server's wait on both accept loops and the signal) happens on that loop's thread; the
// connections it accepts are handed to the loops in turn and must run in parallel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/concurrency/parallel.hpp"
#include "integration/http/harness.hpp"

namespace trevalo::http {
namespace {

using testing::Client;
using testing::TestServer;
using trevalo::testing::run_parallel;

std::string get_request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nhost: t\r\n\r\n";
}

// Two handlers that meet: each blocks its worker thread until the other has arrived. Only
// connections that run in parallel can meet; the bound is a guard against a hang, and a
// handler that reaches it answers "alone".
class Meeting {
  public:
    Handler handler() {
        return [this](Request&) -> asio::awaitable<Response> {
            std::unique_lock lock(mutex_);
            ++arrived_;
            met_.notify_all();
            const bool together =
                met_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= 2; });
            co_return Response::text(200, together ? "met" : "alone");
        };
    }

  private:
    std::mutex mutex_;
    std::condition_variable met_;
    int arrived_ = 0;
};

TEST(AcceptLoopConcurrency, ConnectionsHandedToTwoLoopsRunInParallel) {
    Meeting meeting;
    AcceptOptions options;
    options.connections = std::make_shared<ConnectionSet>();
    TestServer server(
        [&](Router& router, TestServer&) { router.route("/meet", get(meeting.handler())); }, 2,
        options);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<Client>(server.path()));
    // Both accepted before either handler holds its thread: the first loop runs the accept loop
    // too, and a handler holding it would keep the second connection waiting in the backlog.
    while (options.connections->size() < 2) std::this_thread::yield();
    for (const auto& client : clients) client->send(get_request("/meet"));
    std::vector<std::string> answers;
    for (const auto& client : clients) {
        const auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        answers.push_back(reply->body);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"met", "met"}));
}

TEST(AcceptLoopConcurrency, AServerStopsCleanlyWhileClientsKeepConnecting) {
    // The stop cancels the accept loop while it is busy accepting; every client sees a reply or a
    // closed connection, never a hang, and the server's threads are gone at the end.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::optional<TestServer> server;
        server.emplace([](Router& router, TestServer&) {
            router.route("/health", get([](Request&) -> asio::awaitable<Response> {
                             co_return Response::text(200, "ok");
                         }));
        });
        const std::string path = server->path();
        std::atomic<bool> stopping{false};
        std::atomic<int> served{0};
        run_parallel(3, [&](std::size_t i) {
            if (i == 0) {
                // Stop once the clients are being served.
                while (served.load() < 20) std::this_thread::yield();
                stopping.store(true);
                server.reset();
                return;
            }
            while (!stopping.load()) {
                try {
                    Client client(path);
                    client.send(get_request("/health"));
                    if (const auto reply = client.read_reply()) {
                        EXPECT_EQ(reply->body, "ok");
                        served.fetch_add(1);
                    }
                } catch (const std::exception&) {
                    // Refused or reset: the server is going away.
                }
            }
        });
        EXPECT_GE(served.load(), 20);
    }
}

}  // namespace
}  // namespace trevalo::http

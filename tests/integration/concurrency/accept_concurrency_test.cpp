// The accept loop runs on a strand of its own, as the server runs it, so that ending it (the
// server's wait on both loops and the signal) is serialised with its steps; the connections it
// accepts must still run in parallel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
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

TEST(AcceptLoopConcurrency, ConnectionsOfALoopOnAStrandRunInParallel) {
    Meeting meeting;
    TestServer server(
        [&](Router& router, TestServer&) { router.route("/meet", get(meeting.handler())); }, 2);
    std::vector<std::string> answers(2);
    run_parallel(2, [&](std::size_t i) {
        Client client(server.path());
        client.send(get_request("/meet"));
        const auto reply = client.read_reply();
        if (!reply) throw std::runtime_error("no reply");
        answers[i] = reply->body;
    });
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

// Many connections: thousands held idle while others are served, and a server that runs out of
// descriptors and recovers.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/abuse/gateway.hpp"

namespace trevalo::e2e {
namespace {

constexpr std::size_t kIdleWanted = 5'000;
// Descriptors each process needs beside the idle connections.
constexpr rlim_t kSpare = 256;

TEST(AbuseConnections, ThousandsOfIdleConnectionsStayOpenWhileOthersAreServed) {
    const rlim_t own = raise_open_files(kIdleWanted + kSpare);
    ASSERT_GT(own, 2 * kSpare) << "RLIMIT_NOFILE leaves no room for idle connections";
    const std::size_t idle = std::min<std::size_t>(kIdleWanted, own - kSpare);
    if (idle < kIdleWanted) {
        std::printf("RLIMIT_NOFILE allows %zu idle connections, not %zu\n", idle, kIdleWanted);
    }
    ::testing::Test::RecordProperty("idle_connections", static_cast<int>(idle));
    Gateway gateway({}, {.open_files_limit = idle + kSpare});

    // Some idle clients never start a request, the others stop halfway through its head.
    const std::string request = get("/health");
    const std::size_t partial = request.size() / 2;
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(idle);
    for (std::size_t i = 0; i < idle; ++i) {
        clients.push_back(std::make_unique<Client>(gateway.rest()));
        if (i % 2 == 1) clients.back()->send(request.substr(0, partial));
    }

    // Newcomers are served meanwhile.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gateway.send(request).status, 200);
    const Reply chat = gateway.send(gateway.chat(R"({"model":"chat-m","messages":[]})"));
    EXPECT_EQ(chat.status, 200) << chat.body;

    // Every idle connection is still there and answers once its request is complete.
    for (std::size_t i = 0; i < idle; ++i) {
        clients[i]->send(i % 2 == 1 ? request.substr(partial) : request);
    }
    std::size_t answered = 0;
    for (const auto& client : clients) {
        const auto reply = client->read_reply();
        answered += reply && reply->status == 200;
    }
    EXPECT_EQ(answered, idle);
}

TEST(AbuseConnections, OutOfDescriptorsTheServerRetriesAcceptingAndServesAgainOnceFreed) {
    constexpr rlim_t kServerFiles = 64;
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UBSan checks that a vtable is readable by writing it into a pipe: in a "
                    "process without a free descriptor every new polymorphic type it meets is "
                    "reported as an invalid vptr, and the server aborts";
#endif
    Gateway gateway({}, {.open_files_limit = kServerFiles});
    ASSERT_EQ(gateway.send(get("/health")).status, 200);

    // More connections than the server has descriptors: the first ones are taken, the rest
    // wait in the listen queue while accepting fails.
    raise_open_files(4 * kServerFiles);
    std::vector<std::unique_ptr<Client>> clients;
    for (rlim_t i = 0; i < 2 * kServerFiles; ++i) {
        clients.push_back(std::make_unique<Client>(gateway.rest()));
    }
    ASSERT_TRUE(gateway.server().wait_for_line(
        "nimbra_trevalo_lib::http: Failed to accept a connection, retrying: Too many open files"));

    // A connection taken before the descriptors ran out is still served.
    clients.front()->send(get("/health"));
    const auto served = clients.front()->read_reply();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);

    // Once the clients let go, the waiting connections are taken and new ones are served.
    clients.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gateway.send(get("/health")).status, 200);
}

}  // namespace
}  // namespace trevalo::e2e

// A flood of requests that each name another client address in x-forwarded-for: the rate
// limiter keeps one entry per address it has to remember, so its memory must stay bounded, and
// clients within their budget must still be served.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/abuse/gateway.hpp"

namespace trevalo::e2e {
namespace {

// Address number `n`: IPv4 and IPv6 by turns, all distinct.
std::string address(std::size_t n) {
    char text[64];
    if (n % 2 == 0) {
        const std::size_t v = n / 2;
        std::snprintf(text, sizeof text, "10.%zu.%zu.%zu", (v >> 16) & 255, (v >> 8) & 255,
                      v & 255);
    } else {
        std::snprintf(text, sizeof text, "2001:db8::%zx:%zx", (n >> 16) & 0xffff, n & 0xffff);
    }
    return text;
}

std::string health_from(const std::string& forwarded_for) {
    return get("/health", "X-Forwarded-For: " + forwarded_for + "\r\n");
}

// Sends requests for addresses [first, first + count) on `connections` connections at once,
// pipelined in batches; the number answered 200.
std::size_t flood(const Gateway& gateway, std::size_t first, std::size_t count,
                  std::size_t connections) {
    constexpr std::size_t kBatch = 256;
    std::atomic<std::size_t> served{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            Client client(gateway.rest());
            const std::size_t begin = first + count * t / connections;
            const std::size_t share = first + count * (t + 1) / connections - begin;
            for (std::size_t at = 0; at < share; at += kBatch) {
                const std::size_t n = std::min(kBatch, share - at);
                std::string batch;
                for (std::size_t k = 0; k < n; ++k) batch += health_from(address(begin + at + k));
                client.send(batch);
                for (std::size_t k = 0; k < n; ++k) {
                    const auto reply = client.read_reply();
                    if (!reply) return;
                    served += reply->status == 200;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return served;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer holds freed memory back and pads every block, so the resident size says nothing
// about the limiter there; the flood still runs, smaller, for what the sanitizer itself finds.
constexpr bool kMeasureMemory = false;
constexpr std::size_t kFlood = 2'000;
std::size_t warm_up_size() {
    return 1'000;
}
#else
constexpr bool kMeasureMemory = true;
// A map that kept every address would grow by about 10 MiB over the flood (some 120 bytes an
// address).
constexpr std::size_t kFlood = 80'000;
// Past the point where the limiter starts dropping idle entries: 1,024 per shard, with the
// shards the server makes on this machine (four per processor, rounded up to a power of two).
std::size_t warm_up_size() {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return std::bit_ceil(std::size_t{processors} * 4) * 1'024 + 8'000;
}
#endif
TEST(AbuseRateLimit, RotatingForwardedAddressesKeepMemoryBoundedAndOthersServed) {
    // The defaults: 20 requests a second, a burst of 10.
    Gateway gateway;
    constexpr std::size_t kConnections = 8;
    constexpr std::size_t kWaves = 4;

    const std::size_t warm_up = warm_up_size();
    EXPECT_EQ(flood(gateway, 0, warm_up, kConnections), warm_up);
    const auto before = static_cast<long>(resident_kib(gateway.server().pid()));

    // A client within its budget, and one that names no address, are served between the waves.
    const std::string own = "198.51.100.7";
    for (std::size_t wave = 0; wave < kWaves; ++wave) {
        const std::size_t size = kFlood / kWaves;
        EXPECT_EQ(flood(gateway, warm_up + wave * size, size, kConnections), size);
        EXPECT_EQ(gateway.send(health_from(own)).status, 200);
        EXPECT_EQ(gateway.send(get("/health")).status, 200);
    }
    const auto after = static_cast<long>(resident_kib(gateway.server().pid()));
    std::printf("gateway VmRSS %ld KiB after %zu addresses, %ld KiB after %zu more\n", before,
                warm_up, after, kFlood);
    ::testing::Test::RecordProperty("rss_growth_kib", static_cast<int>(after - before));
    if (kMeasureMemory) {
        EXPECT_LT(after - before, 5 * 1024);
    }
}

}  // namespace
}  // namespace trevalo::e2e

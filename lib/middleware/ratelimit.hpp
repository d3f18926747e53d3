#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "middleware/ip_address.hpp"
#include "middleware/sharded_map.hpp"

namespace trevalo::middleware {

// The 429 answer of the rate limit, sent with content type "application/json".
inline constexpr std::string_view kRateLimitExceededBody =
    R"({"error":{"message":"Rate limit exceeded","type":"rate_limit_error"}})";

// A sustained rate of cells per second with a burst of cells.
struct Quota {
    std::uint64_t emission_interval_ns;  // T: one second divided by the rate, whole nanoseconds
    std::uint64_t tolerance_ns;          // T times the burst

    // n cells per second with a burst of n: n = burst, or 1 when burst is 0.
    static Quota per_second(std::uint32_t burst) noexcept;

    // The quota of a per-address limiter: `rps` cells per second with a burst of `burst` (at
    // least 1). A rate that is not a finite positive number falls back to per_second(burst).
    static Quota from_config(double rps, std::uint32_t burst) noexcept;
};

// A single-key GCRA limiter. Its state is the theoretical arrival time (TAT) in nanoseconds of
// the caller's clock, 0 before the first admitted request; it only moves forward, and only
// through compare-and-swap, so parallel callers are each counted once without a lock.
class GcraLimiter {
  public:
    explicit GcraLimiter(Quota quota) noexcept : quota_(quota) {}

    // Takes one cell at `now_ns` when one is available. A refusal leaves the state alone.
    bool try_acquire(std::uint64_t now_ns) noexcept;

    // Whether the whole burst is available again at `now_ns`: the limiter then decides exactly
    // as a new one would, so dropping it changes no later decision.
    bool replenished(std::uint64_t now_ns) const noexcept;

  private:
    Quota quota_;
    std::atomic<std::uint64_t> tat_ns_{0};
};

// The per-client rate limit of one router: one GCRA limiter per client address, made on first
// sight. Copies share the limiters, so every copy of a router counts against one budget; two
// limiters made separately never share.
class RateLimiter {
  public:
    // Nanoseconds on a monotonic clock; injectable so tests need not wait.
    using Clock = std::function<std::chrono::nanoseconds()>;

    struct Options {
        Clock clock;                          // empty: std::chrono::steady_clock
        std::size_t shards = 0;               // 0: the map's default
        std::size_t shard_soft_limit = 1024;  // see admit()
    };

    // Each address's limiter gets Quota::from_config(rps, burst).
    RateLimiter(double rps, std::uint32_t burst);
    RateLimiter(double rps, std::uint32_t burst, Options options);

    double rps() const noexcept { return rps_; }
    std::uint32_t burst() const noexcept { return burst_; }

    // Takes one cell from the address's limiter, making the limiter first when the address is
    // new. Addresses come from headers the client writes, so a shard that has reached its soft
    // limit first drops the limiters that are fully replenished and not in use; a dropped
    // address starts again with a full burst, which is what its limiter would have given it.
    bool admit(const IpAddress& address);

    // The layer's whole decision for one request: the address from client_ip(), then admit().
    // A request that names no address is admitted without touching the map.
    bool admit(std::optional<std::string_view> forwarded_for,
               std::optional<std::string_view> real_ip);

    // Addresses that currently have a limiter.
    std::size_t tracked_addresses() const;

  private:
    using LimiterMap = ShardedMap<IpAddress, std::shared_ptr<GcraLimiter>, IpAddressHash>;

    struct State {
        explicit State(Options options);

        std::uint64_t now_ns() const;

        LimiterMap limiters;
        Clock clock;
        std::chrono::nanoseconds origin;
        std::size_t shard_soft_limit;
    };

    std::shared_ptr<State> state_;
    double rps_;
    std::uint32_t burst_;
    Quota quota_;
};

}  // namespace trevalo::middleware

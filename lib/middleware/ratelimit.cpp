#include "middleware/ratelimit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace trevalo::middleware {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// Bounds that keep every sum of a limiter's arithmetic (TAT + T, T times the burst) far from
// overflow for centuries of uptime, whatever rate was configured.
constexpr std::uint64_t kMaxNanos = std::uint64_t{1} << 62;

std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

Quota Quota::per_second(std::uint32_t burst) noexcept {
    const std::uint64_t n = burst == 0 ? 1 : burst;
    const std::uint64_t interval = kNanosPerSecond / n;
    return Quota{interval, interval * n};
}

Quota Quota::from_config(double rps, std::uint32_t burst) noexcept {
    if (!std::isfinite(rps) || rps <= 0.0) return per_second(burst);
    const std::uint64_t cells = burst == 0 ? 1 : burst;
    const double exact = std::round(static_cast<double>(kNanosPerSecond) / rps);
    const std::uint64_t interval =
        exact >= static_cast<double>(kMaxNanos)
            ? kMaxNanos
            : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(exact));
    const std::uint64_t tolerance = interval > kMaxNanos / cells ? kMaxNanos : interval * cells;
    return Quota{interval, tolerance};
}

bool GcraLimiter::try_acquire(std::uint64_t now_ns) noexcept {
    std::uint64_t tat = tat_ns_.load(std::memory_order_acquire);
    while (true) {
        // Admit when the arrival time this request would leave behind stays within the
        // tolerance of now. Measuring from max(tat, now) makes a quiet limiter give exactly the
        // burst, as a new one does; measuring from the stored TAT alone would let a quiet
        // limiter through with one request more than its burst.
        const std::uint64_t next = std::max(tat, now_ns) + quota_.emission_interval_ns;
        if (next - now_ns > quota_.tolerance_ns) return false;
        if (tat_ns_.compare_exchange_weak(tat, next, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            return true;
        }
    }
}

bool GcraLimiter::replenished(std::uint64_t now_ns) const noexcept {
    return tat_ns_.load(std::memory_order_acquire) <= now_ns;
}

RateLimiter::State::State(Options options)
    : limiters(options.shards),
      clock(options.clock ? std::move(options.clock) : Clock(steady_now)),
      origin(clock()),
      shard_soft_limit(options.shard_soft_limit) {}

std::uint64_t RateLimiter::State::now_ns() const {
    const auto elapsed = clock() - origin;
    return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

RateLimiter::RateLimiter(double rps, std::uint32_t burst) : RateLimiter(rps, burst, Options{}) {}

RateLimiter::RateLimiter(double rps, std::uint32_t burst, Options options)
    : state_(std::make_shared<State>(std::move(options))),
      rps_(rps),
      burst_(burst),
      quota_(Quota::from_config(rps, burst)) {}

bool RateLimiter::admit(const IpAddress& address) {
    State& state = *state_;
    std::shared_ptr<GcraLimiter> limiter;
    if (auto found = state.limiters.get(address)) {
        limiter = std::move(*found);
    } else {
        const std::uint64_t now = state.now_ns();
        limiter = state.limiters.get_or_insert_with(
            address, [&] { return std::make_shared<GcraLimiter>(quota_); }, state.shard_soft_limit,
            // Handles are only taken under the shard's lock, which the sweep holds
            // exclusively: a count of 1 means no request is between lookup and decision.
            [now](const std::shared_ptr<GcraLimiter>& entry) {
                return entry.use_count() == 1 && entry->replenished(now);
            });
    }
    return limiter->try_acquire(state.now_ns());
}

bool RateLimiter::admit(std::optional<std::string_view> forwarded_for,
                        std::optional<std::string_view> real_ip) {
    const auto address = client_ip(forwarded_for, real_ip);
    return !address || admit(*address);
}

std::size_t RateLimiter::tracked_addresses() const {
    return state_->limiters.size();
}

}  // namespace trevalo::middleware

#include "upstream/detail/pool.hpp"

#include <functional>

#include "check/expects.hpp"

namespace trevalo::upstream::detail {
namespace {

// Per event loop: the pools that hold connections of that loop. Asio shuts a service down before
// the loop's reactor goes, so the sockets close while they still can.
class LoopRegistry : public asio::execution_context::service {
  public:
    using key_type = LoopRegistry;
    static inline asio::execution_context::id id;

    explicit LoopRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    // Once per pool: a second call for the same pool changes nothing.
    void add(const std::shared_ptr<ConnectionPool>& pool) {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : pools_) {
            if (weak.lock() == pool) return;
        }
        pools_.push_back(pool);
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<ConnectionPool>> pools;
        {
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (const auto& weak : pools) {
            if (auto pool = weak.lock()) pool->drop(context());
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

}  // namespace

bool ConnectionPool::expired(const Connection& connection,
                             std::chrono::steady_clock::time_point now) const {
    return now - connection.idle_since > idle_limit_;
}

ConnectionPool::Shard& ConnectionPool::shard_of(asio::execution_context& loop) {
    for (Shard& shard : shards_) {
        if (shard.owner.load(std::memory_order_acquire) == &loop) return shard;
    }
    return claim_shard(loop);
}

ConnectionPool::Shard& ConnectionPool::claim_shard(asio::execution_context& loop) {
    // The loop's shutdown must find this pool before any connection of the loop lies in it.
    asio::use_service<LoopRegistry>(loop).add(shared_from_this());
    for (Shard& shard : shards_) {
        const asio::execution_context* owner = nullptr;
        if (shard.owner.compare_exchange_strong(owner, &loop, std::memory_order_acq_rel) ||
            owner == &loop) {
            return shard;
        }
    }
    return shards_[std::hash<const void*>{}(&loop) % kShardCount];
}

std::unique_ptr<Connection> ConnectionPool::remove(Shard& shard, std::size_t index,
                                                   const asio::execution_context* loop) {
    std::unique_ptr<Connection> connection = std::move(shard.idle[index]);
    shard.idle.erase(shard.idle.begin() + static_cast<std::ptrdiff_t>(index));
    if (connection->loop() != loop) connection->detach();
    return connection;
}

std::unique_ptr<Connection> ConnectionPool::take_from(Shard& shard, std::string_view route_key,
                                                      const asio::execution_context& loop,
                                                      const asio::any_io_executor& io) {
    for (;;) {
        // Closed after the lock is released: this loop's own on this thread, others' detached.
        Idle discarded;
        std::unique_ptr<Connection> found;
        {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(shard.mutex);
            // Newest first: the most recently used connection is the likeliest to be open.
            for (std::size_t i = shard.idle.size(); i-- > 0;) {
                const Connection& entry = *shard.idle[i];
                if (expired(entry, now)) {
                    discarded.push_back(remove(shard, i, &loop));
                } else if (entry.route_key() == route_key) {
                    found = remove(shard, i, &loop);
                    break;
                }
            }
            shard.size.store(shard.idle.size(), std::memory_order_release);
        }
        if (!found) return nullptr;
        if (found->idle_and_open() && !found->attach(io)) return found;
        // Closed by the server while idle (or it could not move here): the next one, if any.
    }
}

std::unique_ptr<Connection> ConnectionPool::take(std::string_view route_key,
                                                 const asio::any_io_executor& io) {
    asio::execution_context& loop = asio::query(io, asio::execution::context);
    Shard& home = shard_of(loop);
    if (auto own = take_from(home, route_key, loop, io)) return own;
    const std::size_t first = static_cast<std::size_t>(&home - shards_.data());
    for (std::size_t step = 1; step < kShardCount; ++step) {
        Shard& other = shards_[(first + step) % kShardCount];
        if (other.size.load(std::memory_order_acquire) == 0) continue;
        if (auto taken = take_from(other, route_key, loop, io)) return taken;
    }
    return nullptr;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
    TREVALO_EXPECTS(connection != nullptr && connection->loop() != nullptr,
                    "a connection given back to the pool detached, or none");
    asio::execution_context* loop = connection->loop();
    if (loop == nullptr) return;  // detached: not for the pool
    Shard& shard = shard_of(*loop);
    const auto now = std::chrono::steady_clock::now();
    connection->idle_since = now;
    Idle discarded;
    std::lock_guard lock(shard.mutex);
    for (std::size_t i = shard.idle.size(); i-- > 0;) {
        if (expired(*shard.idle[i], now)) discarded.push_back(remove(shard, i, loop));
    }
    shard.idle.push_back(std::move(connection));
    shard.size.store(shard.idle.size(), std::memory_order_release);
}

void ConnectionPool::drop(const asio::execution_context& loop) {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        // Closed under the lock: nobody finds them half closed.
        std::erase_if(shard.idle, [&](const auto& entry) { return entry->loop() == &loop; });
        shard.size.store(shard.idle.size(), std::memory_order_release);
    }
    // The loop's shard goes to the next loop that asks.
    for (Shard& shard : shards_) {
        const asio::execution_context* expected = &loop;
        shard.owner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

void ConnectionPool::close_all() {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        // Detached first: the loops they are on may be running on other threads.
        for (const auto& entry : shard.idle) entry->detach();
        shard.idle.clear();
        shard.size.store(0, std::memory_order_release);
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) count += shard.size.load(std::memory_order_acquire);
    return count;
}

}  // namespace trevalo::upstream::detail

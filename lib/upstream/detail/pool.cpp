#include "upstream/detail/pool.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

namespace trevalo::upstream::detail {
namespace {

// Per event loop: the pools that hold connections of that loop. Asio shuts a service down before
// the loop's reactor goes, so the sockets close while they still can.
class PoolRegistry : public asio::execution_context::service {
  public:
    using key_type = PoolRegistry;
    static inline asio::execution_context::id id;

    explicit PoolRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void add(std::weak_ptr<ConnectionPool> pool) {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
        pools_.push_back(std::move(pool));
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

// Moves the entries `leaving` picks from `idle` to `out`, keeping the order of the rest.
template <class Entry, class Predicate>
void move_out_if(std::vector<Entry>& idle, std::vector<Entry>& out, Predicate leaving) {
    for (auto it = idle.begin(); it != idle.end();) {
        if (leaving(*it)) {
            out.push_back(std::move(*it));
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

std::unique_ptr<Connection> ConnectionPool::take_from(Shard& shard, std::string_view route_key,
                                                      const asio::execution_context& context,
                                                      std::vector<Idle>& expired) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(shard.mutex);
    auto& idle = shard.idle;
    // Newest first: the most recently used connection is the likeliest to be open.
    for (std::size_t i = idle.size(); i-- > 0;) {
        Idle& entry = idle[i];
        if (now - entry.connection->idle_since > idle_limit_) {
            expired.push_back(std::move(entry));
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (entry.context != &context || entry.connection->route_key() != route_key) continue;
        auto connection = std::move(entry.connection);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        return connection;
    }
    return nullptr;
}

std::size_t ConnectionPool::shard_of(const asio::execution_context& context) {
    for (std::size_t i = 0; i < kShardCount; ++i) {
        const asio::execution_context* owner = owners_[i].load(std::memory_order_acquire);
        if (owner == nullptr &&
            owners_[i].compare_exchange_strong(owner, &context, std::memory_order_acq_rel)) {
            return i;
        }
        if (owner == &context) return i;
    }
    return std::hash<const void*>{}(&context) % kShardCount;
}

std::unique_ptr<Connection> ConnectionPool::take(std::string_view route_key,
                                                 asio::execution_context& context) {
    const std::size_t home = shard_of(context);
    // Connections found closed or expired are closed outside the shard's lock.
    std::vector<Idle> discarded;
    for (std::size_t step = 0; step < kShardCount; ++step) {
        Shard& shard = shards_[(home + step) % kShardCount];
        while (auto connection = take_from(shard, route_key, context, discarded)) {
            if (connection->idle_and_open()) return connection;
            discarded.push_back({std::move(connection), &context});
        }
    }
    return nullptr;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection,
                               asio::execution_context& context) {
    register_with(context);
    connection->idle_since = std::chrono::steady_clock::now();
    Shard& shard = shards_[shard_of(context)];
    std::vector<Idle> expired;
    {
        std::lock_guard lock(shard.mutex);
        const auto now = connection->idle_since;
        move_out_if(shard.idle, expired, [&](const Idle& entry) {
            return now - entry.connection->idle_since > idle_limit_;
        });
        shard.idle.push_back({std::move(connection), &context});
    }
}

void ConnectionPool::drop(const asio::execution_context& context) {
    for (Shard& shard : shards_) {
        std::vector<Idle> dropped;
        {
            std::lock_guard lock(shard.mutex);
            move_out_if(shard.idle, dropped,
                        [&](const Idle& entry) { return entry.context == &context; });
        }
    }
    // The loop's shard goes to the next loop that asks.
    for (auto& owner : owners_) {
        const asio::execution_context* expected = &context;
        owner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    std::lock_guard lock(contexts_mutex_);
    std::erase(contexts_, &context);
}

void ConnectionPool::register_with(asio::execution_context& context) {
    {
        std::lock_guard lock(contexts_mutex_);
        if (std::find(contexts_.begin(), contexts_.end(), &context) != contexts_.end()) return;
        contexts_.push_back(&context);
    }
    asio::use_service<PoolRegistry>(context).add(weak_from_this());
}

}  // namespace trevalo::upstream::detail

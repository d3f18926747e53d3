#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "check/expects.hpp"
#include "check/thread_mark.hpp"

namespace trevalo::middleware {

// Shards a map gets when the caller names no number: a few per processor, so threads that touch
// different keys rarely meet on one lock.
std::size_t default_shard_count() noexcept;

// A hash map split into shards, each behind its own reader-writer lock. Lookups take one shard's
// read lock, changes one shard's write lock; no operation holds two shard locks at once. Values
// are handed out as copies, so a value meant to be shared is a std::shared_ptr.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class ShardedMap {
  public:
    // `shard_count` is rounded up to a power of two; 0 means default_shard_count().
    explicit ShardedMap(std::size_t shard_count = 0) {
        const std::size_t wanted = shard_count == 0 ? default_shard_count() : shard_count;
        const std::size_t count = std::bit_ceil(wanted);
        shard_bits_ = static_cast<unsigned>(std::countr_zero(count));
        shards_ = std::make_unique<Shard[]>(count);
    }

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    std::size_t shard_count() const noexcept { return std::size_t{1} << shard_bits_; }

    std::optional<Value> get(const Key& key) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        const auto found = shard.entries.find(key);
        if (found == shard.entries.end()) return std::nullopt;
        return found->second;
    }

    bool contains(const Key& key) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        return shard.entries.contains(key);
    }

    // The value under `key`; when there is none, `make()` is stored and returned. Lookup and
    // insertion happen under one write lock, so concurrent callers for one key get one value.
    template <typename Make>
    Value get_or_insert_with(const Key& key, Make&& make) {
        expect_not_walked_here();
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto [position, inserted] = shard.entries.try_emplace(key);
        if (inserted) position->second = std::forward<Make>(make)();
        return position->second;
    }

    // As above, and keeps the shard from growing without bound: before a new key goes into a
    // shard that holds `soft_limit` entries or more, the entries for which `evictable(value)` is
    // true are dropped from it. When that frees too little, the shard's next sweep waits until it
    // has doubled, so inserting stays amortised constant time however many entries stay.
    template <typename Make, typename Evictable>
    Value get_or_insert_with(const Key& key, Make&& make, std::size_t soft_limit,
                             Evictable&& evictable) {
        expect_not_walked_here();
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        if (const auto found = shard.entries.find(key); found != shard.entries.end()) {
            return found->second;
        }
        if (shard.entries.size() >= std::max(soft_limit, shard.next_sweep)) {
            std::erase_if(shard.entries, [&](const auto& entry) {
                return evictable(std::as_const(entry.second));
            });
            shard.next_sweep = 2 * shard.entries.size();
        }
        return shard.entries.emplace(key, std::forward<Make>(make)()).first->second;
    }

    void insert_or_assign(const Key& key, Value value) {
        expect_not_walked_here();
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        shard.entries.insert_or_assign(key, std::move(value));
    }

    // Whether there was an entry to remove.
    bool erase(const Key& key) {
        expect_not_walked_here();
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        return shard.entries.erase(key) > 0;
    }

    // Counted shard by shard, so concurrent changes may or may not be seen.
    std::size_t size() const {
        std::size_t total = 0;
        for (std::size_t i = 0; i < shard_count(); ++i) {
            std::shared_lock lock(shards_[i].mutex);
            total += shards_[i].entries.size();
        }
        return total;
    }

    // Calls `visit(key, value)` for every entry, shard by shard, each shard read-locked while it
    // is walked: `visit` must not change this map.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        const check::ThreadMark walking(this);
        for (std::size_t i = 0; i < shard_count(); ++i) {
            std::shared_lock lock(shards_[i].mutex);
            for (const auto& [key, value] : shards_[i].entries) visit(key, value);
        }
    }

  private:
    // Own cache line per shard, so two locks never share one.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Value, Hash, KeyEqual> entries;
        std::size_t next_sweep = 0;
    };

    std::size_t shard_index(const Key& key) const noexcept {
        if (shard_bits_ == 0) return 0;
        // The table inside a shard reduces the same hash modulo its bucket count; taking the
        // shard from the high bits of a multiplied hash keeps the two choices independent.
        const std::uint64_t mixed = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> (64 - shard_bits_));
    }

    Shard& shard_for(const Key& key) const noexcept { return shards_[shard_index(key)]; }

    // A change from inside for_each would wait for the write lock of the shard whose read lock it
    // holds, or hold two shard locks at once.
    void expect_not_walked_here() const noexcept {
        TREVALO_EXPECTS(!check::ThreadMark::holds(this),
                        "a ShardedMap changed from inside its own for_each");
    }

    unsigned shard_bits_ = 0;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace trevalo::middleware

/*
 * Checks a map split into shards: one value per key under concurrent first use, the basic
 * operations across shards, and the sweep that makes room during inserts. The sweep test counts
 * calls of the eviction predicate, which shows exactly when a sweep ran and how many entries it
 * looked at.
 */
#include "middleware/sharded_map.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trevalo::middleware {
namespace {

TEST(ShardedMap, ConcurrentFirstUseOfAKeyMakesOneValue) {
    ShardedMap<int, std::shared_ptr<int>> map(8);
    std::atomic<int> made{0};
    std::vector<std::shared_ptr<int>> seen(16);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            // All 16 threads ask for the same key, and the factory may run once; the losers must
            // receive the winner's pointer, not a copy of their own.
            seen[t] = map.get_or_insert_with(7, [&] {
                made.fetch_add(1);
                return std::make_shared<int>(7);
            });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& value : seen) EXPECT_EQ(value, seen.front());
    EXPECT_EQ(map.size(), 1u);
}

TEST(ShardedMap, KeysSpreadOverShardsAndEveryOperationSeesThem) {
    // Asking for 5 shards gives 8, the next power of two.
    ShardedMap<int, int> map(5);
    EXPECT_EQ(map.shard_count(), 8u);
    for (int i = 0; i < 1000; ++i) map.insert_or_assign(i, i * 2);
    // Overwriting key 3 adds no entry, so 1000 inserts less the one erased key leave 999.
    map.insert_or_assign(3, -1);
    EXPECT_TRUE(map.erase(4));
    EXPECT_FALSE(map.erase(4));
    EXPECT_EQ(map.size(), 999u);
    EXPECT_EQ(map.get(3), -1);
    EXPECT_EQ(map.get(4), std::nullopt);
    EXPECT_TRUE(map.contains(999));

    std::set<int> keys;
    map.for_each([&](int key, int) { keys.insert(key); });
    EXPECT_EQ(keys.size(), 999u);
}

TEST(ShardedMap, SweepDropsOnlyEvictableEntriesAndBacksOffWhenFewGo) {
    // With a single shard, the shard's size is the map's size, so the limit of 4 can be followed
    // by hand.
    ShardedMap<int, int> map(1);
    int checked = 0;
    const auto insert = [&](int key) {
        map.get_or_insert_with(
            key, [key] { return key; }, 4,
            [&](int value) {
                ++checked;
                return value < 0;  // only negative values may go
            });
    };
    // The shard holds 0 to 3 entries before these inserts, which is below the limit, so the
    // predicate is not called.
    for (int key : {-1, -2, 3, 4}) insert(key);
    EXPECT_EQ(checked, 0);
    insert(5);  // the shard holds 4: the two negative entries go
    EXPECT_EQ(checked, 4);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.contains(-1));

    insert(6);  // 3 entries: below the limit
    insert(7);  // 4 entries: sweeps, frees nothing, next sweep when the shard reaches 8
    EXPECT_EQ(checked, 8);
    for (int key = 8; key <= 10; ++key) insert(key);
    EXPECT_EQ(checked, 8);
    insert(11);  // 8 entries: sweeps again
    EXPECT_EQ(checked, 16);
    EXPECT_EQ(map.size(), 9u);

    // An existing key is returned as it is, without a sweep.
    insert(3);
    EXPECT_EQ(checked, 16);
}

}  // namespace
}  // namespace trevalo::middleware

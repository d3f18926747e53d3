/*
 * Gives four shards per processor, rounded up to a power of two.
 */
#include "middleware/sharded_map.hpp"

#include <thread>

namespace trevalo::middleware {

std::size_t default_shard_count() noexcept {
    const unsigned processors = std::thread::hardware_concurrency();
    // 6 processors make 24, rounded to 32; an unknown count, reported as 0, makes 4.
    return std::bit_ceil(std::size_t{processors == 0 ? 1u : processors} * 4);
}

}  // namespace trevalo::middleware

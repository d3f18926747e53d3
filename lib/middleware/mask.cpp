#include "middleware/mask.hpp"

namespace trevalo::middleware {
namespace {

constexpr std::size_t kShownHead = 7;
constexpr std::size_t kShownTail = 4;
// The shortest key shown in part: the ends it shows are at most half of it.
constexpr std::size_t kShortestShown = 2 * (kShownHead + kShownTail);

bool continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string mask_key(std::string_view key) {
    if (key.size() < kShortestShown) return std::string(key.size(), '*');
    const std::size_t tail_start = key.size() - kShownTail;
    if (continuation_byte(key[kShownHead]) || continuation_byte(key[tail_start])) {
        return std::string(key.size(), '*');
    }
    std::string shown;
    shown.reserve(kShownHead + 3 + kShownTail);
    shown.append(key.substr(0, kShownHead));
    shown.append("...");
    shown.append(key.substr(tail_start));
    return shown;
}

}  // namespace trevalo::middleware

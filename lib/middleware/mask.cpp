#include "middleware/mask.hpp"

namespace trevalo::middleware {
namespace {

constexpr std::size_t kShownHead = 7;
constexpr std::size_t kShownTail = 4;

bool continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string mask_key(std::string_view key) {
    if (key.size() <= kShownHead + kShownTail) return std::string(key.size(), '*');
    std::size_t head = kShownHead;
    while (head > 0 && continuation_byte(key[head])) --head;
    std::size_t tail_start = key.size() - kShownTail;
    while (tail_start < key.size() && continuation_byte(key[tail_start])) ++tail_start;
    std::string shown;
    shown.reserve(head + 3 + (key.size() - tail_start));
    shown.append(key.substr(0, head));
    shown.append("...");
    shown.append(key.substr(tail_start));
    return shown;
}

}  // namespace trevalo::middleware

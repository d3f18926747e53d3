/*
 * Compares, lowers and trims text byte by byte under ASCII rules, independent of any locale.
 */
#include "text/ascii.hpp"

#include <algorithm>

namespace trevalo::text {

bool iequals_bytes(const char* a, const char* b, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Bytes that differ match only as the two cases of one letter: 0x20 apart.
        const unsigned lower = x | 0x20U;
        // 'K' (0x4B) and 'k' (0x6B) pass. '@' (0x40) and '`' (0x60) also differ by 0x20, but 0x60
        // lies below 'a', so they do not match.
        if ((x ^ y) != 0x20U || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    return lower;
}

std::string_view trim(std::string_view text, std::string_view set) noexcept {
    const auto first = text.find_first_not_of(set);
    // Text made up wholly of `set`, or empty, gives an empty view; past this point the last kept
    // character exists too.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace trevalo::text

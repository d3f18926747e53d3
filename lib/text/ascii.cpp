#include "text/ascii.hpp"

#include <algorithm>

namespace trevalo::text {

bool iequals_bytes(const char* a, const char* b, std::size_t size) noexcept {
    return std::equal(a, a + size, b,
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    return lower;
}

std::string_view trim(std::string_view text, std::string_view set) noexcept {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace trevalo::text

#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trevalo::text {

// The parts joined in one string, allocated once at its final size (`a + std::string(b)` makes a
// temporary and may grow again).
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    std::string joined;
    joined.reserve(size);
    for (const std::string_view part : parts) joined += part;
    return joined;
}

}  // namespace trevalo::text

#pragma once

// Searches over protocol text that stay vectorised. libstdc++'s `find_first_of` calls `memchr`
// once per byte of the text searched, and `find` of a string once per occurrence of its first
// character: both cost far more than the scan itself on long event streams and JSON.

#include <cstring>
#include <string_view>

namespace trevalo::text {

// The position of the first carriage return or line feed at or after `from`; npos when none.
inline std::size_t find_line_break(std::string_view text, std::size_t from = 0) noexcept {
    if (from >= text.size()) return std::string_view::npos;
    const char* const begin = text.data() + from;
    const std::size_t length = text.size() - from;
    const auto* line_feed = static_cast<const char*>(std::memchr(begin, '\n', length));
    const std::size_t before_feed =
        line_feed ? static_cast<std::size_t>(line_feed - begin) : length;
    const auto* carriage_return = static_cast<const char*>(std::memchr(begin, '\r', before_feed));
    const char* const found = carriage_return ? carriage_return : line_feed;
    return found ? static_cast<std::size_t>(found - text.data()) : std::string_view::npos;
}

// Whether `needle` occurs in `text`.
inline bool contains(std::string_view text, std::string_view needle) noexcept {
    if (needle.empty()) return true;
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace trevalo::text

#pragma once

// Numbers that a whole text spells, as command-line flags and /proc lines give them.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace trevalo::text {

// The value of `text` in std::from_chars' reading (decimal; no "+", no blanks, no sign for an
// unsigned type); none when `text` holds anything more or the value does not fit in T.
template <typename T>
std::optional<T> parse_number(std::string_view text) noexcept {
    T value{};
    const char* const last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return value;
}

}  // namespace trevalo::text

#pragma once

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace trevalo::diag {

// One named value of an event or a span, already rendered as text.
struct Field {
    std::string name;
    std::string value;

    friend bool operator==(const Field&, const Field&) = default;
};

// Wraps a text so that it is shown in double quotes with `"`, `\` and control
// characters escaped, for values whose blanks would otherwise blur the line.
struct Quoted {
    std::string_view text;
};

inline Quoted quoted(std::string_view text) noexcept {
    return Quoted{text};
}

std::string quote(std::string_view text);

// Texts as they are, integers in decimal, everything else through its fmt formatter.
template <typename T>
std::string render_value(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::same_as<T, Quoted>) {
        return quote(value.text);
    } else if constexpr (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                         !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                         !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) {
        // What fmt writes for them, without parsing a format string per field.
        std::array<char, 24> digits{};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        return std::string(digits.data(), written.ptr);
    } else {
        return fmt::format("{}", value);
    }
}

}  // namespace trevalo::diag

#pragma once

#include <fmt/format.h>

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

// Texts as they are, everything else through its fmt formatter.
template <typename T>
std::string render_value(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::same_as<T, Quoted>) {
        return quote(value.text);
    } else {
        return fmt::format("{}", value);
    }
}

}  // namespace trevalo::diag

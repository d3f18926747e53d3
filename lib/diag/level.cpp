/*
 * Maps levels to the names printed in log lines, and reads filter levels back from text in any
 * letter case.
 */
#include "diag/level.hpp"

#include <array>
#include <utility>

namespace trevalo::diag {

namespace {

// `lower` must already be in lower case, as only `text` is folded. Folding covers ASCII letters
// alone and so does not depend on the locale; the size check keeps `lower[i]` in range.
bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "TRACE";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    for (const auto& [name, filter] : kNames) {
        // Whole names must match, so `warning` or a text with blanks around it gives no level;
        // `Filter::parse` trims first.
        if (equals_ignoring_case(text, name)) return filter;
    }
    return std::nullopt;
}

}  // namespace trevalo::diag

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace trevalo::diag {

// Severity of an event; a larger value is more verbose.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The most verbose level a filter lets through; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

constexpr bool allows(LevelFilter filter, Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE": the form the line writer prints.
std::string_view level_name(Level level) noexcept;

// Reads "off", "error", "warn", "info", "debug" or "trace" in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

}  // namespace trevalo::diag

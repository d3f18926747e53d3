/*
 * Parses filter text into directives and decides from them whether an event is enabled. Parsing
 * and the ready-made filters both go through `add`, which keeps the directives unique and sorted
 * by falling target length. `enabled` relies on that order: it stops at the first directive that
 * covers the target and falls back to the default level when none does.
 */
#include "diag/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "text/ascii.hpp"

namespace trevalo::diag {

namespace {

// Blanks and line ends around a directive or its parts.
std::string_view trim(std::string_view text) noexcept {
    return text::trim(text, " \t\r\n");
}

bool is_segment_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// A module path: non-empty segments joined by "::".
bool is_valid_target(std::string_view target) noexcept {
    // Each round checks one segment and then drops it with its separator. `a::` leaves an empty
    // last segment and is refused, and so is `a:b`, since a single colon is no segment character.
    while (true) {
        const auto end = target.find("::");
        const auto segment = target.substr(0, end);
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_segment_char)) {
            return false;
        }
        if (end == std::string_view::npos) return true;
        target.remove_prefix(end + 2);
    }
}

// `target` lies at or under `prefix` in the module tree.
bool covers(std::string_view prefix, std::string_view target) noexcept {
    if (!target.starts_with(prefix)) return false;
    // The rest must begin with a separator, so `http` covers `http::client` but not `http_trace`.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        const auto directive = trim(rest.substr(0, comma));
        // Empty pieces, as in `info,,db=warn` or after a trailing comma, are skipped; a text made
        // of nothing else fails after the loop.
        if (!directive.empty()) {
            any = true;
            const auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                // A level name wins over a target of the same name: bare `warn` sets the default,
                // while a target called `warn` has to be written `warn=trace`. A later bare level
                // replaces an earlier one.
                if (const auto level = parse_level_filter(directive)) {
                    filter.default_level_ = *level;
                } else if (is_valid_target(directive)) {
                    filter.add(std::string(directive), LevelFilter::Trace);
                } else {
                    return std::unexpected(FilterError{fmt::format(
                        "invalid directive `{}`: neither a level nor a target", directive)});
                }
            } else {
                // The split is at the first equals sign, so `a=b=c` yields the level text `b=c`,
                // which is refused.
                const auto target = trim(directive.substr(0, equals));
                const auto level_text = trim(directive.substr(equals + 1));
                if (!is_valid_target(target)) {
                    return std::unexpected(FilterError{
                        fmt::format("invalid target `{}` in directive `{}`", target, directive)});
                }
                const auto level = parse_level_filter(level_text);
                if (!level) {
                    return std::unexpected(FilterError{
                        fmt::format("invalid level `{}` in directive `{}` (expected off, "
                                    "error, warn, info, debug or trace)",
                                    level_text, directive)});
                }
                filter.add(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!any) return std::unexpected(FilterError{"the filter holds no directive"});
    return filter;
}

void Filter::add(std::string target, LevelFilter level) {
    // A target named twice keeps its last level, as if the first were not there.
    const auto same = std::find_if(directives_.begin(), directives_.end(),
                                   [&](const Directive& d) { return d.target == target; });
    if (same != directives_.end()) {
        same->level = level;
        return;
    }
    // Longest first, so the first covering directive is the most specific one.
    const auto at = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
        // The new target goes before the first shorter one: `db::pool` lands ahead of `db`. The
        // order among equal lengths does not matter, because two different targets of one length
        // cannot both cover the same event.
        return d.target.size() < target.size();
    });
    directives_.insert(at, Directive{std::move(target), level});
}

Filter Filter::default_filter() {
    Filter filter;
    filter.add(std::string(kLibraryTarget), LevelFilter::Info);
    filter.add(std::string(kHttpTraceTarget), LevelFilter::Debug);
    return filter;
}

Filter Filter::at_level(LevelFilter level) {
    Filter filter;
    // With no directives, this default decides for every target.
    filter.default_level_ = level;
    return filter;
}

Filter Filter::from_env() {
    return from_env_value(std::getenv(kFilterEnvVar));
}

Filter Filter::from_env_value(const char* value) {
    if (value == nullptr) return default_filter();
    auto parsed = parse(value);
    // The parse error is dropped here. A variable that is set but empty also ends up with the
    // default filter, since it holds no directive.
    return parsed ? std::move(*parsed) : default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    for (const auto& directive : directives_) {
        // The most specific directive decides alone, even when the default is more verbose: under
        // `trace,db=off` nothing from `db::pool` passes.
        if (covers(directive.target, target)) return allows(directive.level, level);
    }
    return allows(default_level_, level);
}

std::string level_filter_text(std::string_view level) {
    // No bare level is written, so the default stays off when this is parsed. For `debug` the text
    // is `nimbra_trevalo_lib=debug,http_trace=debug`.
    return fmt::format("{}={},{}={}", kLibraryTarget, level, kHttpTraceTarget, level);
}

}  // namespace trevalo::diag

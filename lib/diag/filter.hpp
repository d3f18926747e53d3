#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "diag/level.hpp"

namespace trevalo::diag {

// The library's own events carry targets under this one.
inline constexpr std::string_view kLibraryTarget = "nimbra_trevalo_lib";
// Target of the HTTP request-tracing layer's spans and events.
inline constexpr std::string_view kHttpTraceTarget = "http_trace";
// Environment variable holding the filter text.
inline constexpr char kFilterEnvVar[] = "TREVALO_LOG";

struct FilterError {
    std::string message;
};

// Which events get written: an immutable list of directives, matched by target.
//
// Text form: comma-separated directives, each `target=level`, a bare `level`
// (the default for targets no directive names) or a bare `target` (every
// level of it). A directive's target covers itself and its `::` sub-paths;
// the longest covering target decides. Without any covering directive and
// without a default, an event is off.
class Filter {
  public:
    // Lets nothing through.
    Filter() = default;

    static std::expected<Filter, FilterError> parse(std::string_view text);

    // The library at info and above, the tracing layer at debug and above.
    static Filter default_filter();

    // Every target up to `level`.
    static Filter at_level(LevelFilter level);

    // The filter from `kFilterEnvVar`; unset or invalid gives the default.
    static Filter from_env();
    // The same rule for a value already read (`nullptr` for unset).
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const noexcept;

  private:
    struct Directive {
        std::string target;
        LevelFilter level;
    };

    void add(std::string target, LevelFilter level);

    std::vector<Directive> directives_;  // longest target first
    LevelFilter default_level_ = LevelFilter::Off;
};

// The filter text the admin level methods install: `level` for the library
// and for the tracing layer, every other target off.
std::string level_filter_text(std::string_view level);

}  // namespace trevalo::diag

// The log-filter directive parser (`TREVALO_LOG`, the admin level methods). Besides not
// crashing: decisions are monotone in the level, an empty trailing directive changes nothing,
// a directive added last decides for its own target, and a bad value falls back to the default.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diag/filter.hpp"
#include "diag/level.hpp"
#include "fuzz/check.hpp"

namespace {

using trevalo::diag::Filter;
using trevalo::diag::Level;
using trevalo::fuzz::check;

constexpr std::array kLevels = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
constexpr std::string_view kProbe = "zz_fuzz_probe";

// Targets worth asking about: those the directives name, their sub-paths and parents, and a
// few that no directive names.
std::vector<std::string> targets_of(std::string_view text) {
    std::vector<std::string> targets = {"", "a", "nimbra_trevalo_lib", "http_trace",
                                        "nimbra_trevalo_lib::http"};
    while (!text.empty() && targets.size() < 64) {
        const auto comma = text.find(',');
        std::string_view directive = text.substr(0, comma);
        directive = directive.substr(0, directive.find('='));
        const auto first = directive.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos) {
            directive.remove_prefix(first);
            directive = directive.substr(0, directive.find_last_not_of(" \t\r\n") + 1);
            targets.emplace_back(directive);
            targets.push_back(std::string(directive) + "::sub");
            targets.push_back(std::string(directive) + "x");
            if (const auto parent = directive.rfind("::"); parent != std::string_view::npos) {
                targets.emplace_back(directive.substr(0, parent));
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return targets;
}

void check_monotone(const Filter& filter, const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
        bool allowed = true;
        for (const Level level : kLevels) {
            const bool now = filter.enabled(level, target);
            check(allowed || !now, "a filter that refuses a level refuses the more verbose ones",
                  target);
            allowed = now;
        }
    }
}

bool same_decisions(const Filter& a, const Filter& b, const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
        for (const Level level : kLevels) {
            if (a.enabled(level, target) != b.enabled(level, target)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto targets = targets_of(text);
    const auto parsed = Filter::parse(text);
    const auto with_comma = Filter::parse(text + ",");

    // What the environment gives: a C string, so up to the first NUL byte.
    const Filter from_env = Filter::from_env_value(text.c_str());
    check_monotone(from_env, targets);
    if (!Filter::parse(std::string_view(text.c_str())).has_value()) {
        check(same_decisions(from_env, Filter::default_filter(), targets),
              "an invalid value gives the default filter", text);
    }

    if (!parsed) {
        check(!parsed.error().message.empty(), "a refusal has a message");
        check(!with_comma.has_value(), "an empty trailing directive does not mend a filter", text);
        return 0;
    }
    check(with_comma.has_value(), "an empty trailing directive keeps a filter valid", text);
    check(same_decisions(*parsed, *with_comma, targets),
          "an empty trailing directive changes nothing", text);
    check_monotone(*parsed, targets);

    const auto probed = Filter::parse(text + "," + std::string(kProbe) + "=warn");
    check(probed.has_value(), "a valid directive added to a valid filter keeps it valid", text);
    check(probed->enabled(Level::Warn, kProbe) && !probed->enabled(Level::Info, kProbe),
          "a directive added last decides for its own target", text);
    return 0;
}

/*
 * Checks how filter text becomes a decision for each pair of level and target. The tests parse a
 * text, or take a filter from the environment or a factory, and then ask it about a list of probes
 * with known answers. Parsing reports bad text as an error value, while the environment route
 * swallows that error and uses the default filter. The default's expected answers are kept in one
 * shared table, so the tests that end in the fallback compare against the same list.
 */
#include "diag/filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace trevalo::diag {
namespace {

// One question to a filter and its expected answer.
struct Probe {
    Level level;
    std::string target;
    bool enabled;
};

struct FilterCase {
    std::string text;
    std::vector<Probe> probes;
};

// The context is printed with a failed probe, since one loop serves many filters and the line
// number alone would not tell which text was at fault.
void expect_probes(const Filter& filter, const std::vector<Probe>& probes,
                   const std::string& context) {
    for (const auto& probe : probes) {
        EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.enabled)
            << context << ": " << level_name(probe.level) << " " << probe.target;
    }
}

// A directive covers its own target and those that continue it with `::`. So
// `nimbra_trevalo_lib=info` covers `nimbra_trevalo_lib::registry` but not `nimbra_trevalo_libx`,
// which merely starts with the same letters. A level lets through itself and the more severe ones;
// a target that no directive covers is off unless a bare level sets a default.
TEST(FilterParse, DirectivesSelectEventsByTargetAndLevel) {
    const std::vector<FilterCase> cases = {
        {"nimbra_trevalo_lib=info",
         {{Level::Info, "nimbra_trevalo_lib", true},
          {Level::Debug, "nimbra_trevalo_lib", false},
          {Level::Warn, "nimbra_trevalo_lib::registry", true},
          {Level::Info, "nimbra_trevalo_libx", false},
          {Level::Info, "nimbra_trevalo_lib_extra::x", false},
          {Level::Info, "nimbra_trevalo", false},
          {Level::Error, "other", false}}},
        // A bare level is the default for every target.
        {"info", {{Level::Info, "anything::at::all", true}, {Level::Debug, "anything", false}}},
        // A bare target takes every level.
        {"nimbra_trevalo_lib",
         {{Level::Trace, "nimbra_trevalo_lib::mcp", true}, {Level::Error, "other", false}}},
        {"warn,nimbra_trevalo_lib::providers=trace",
         {{Level::Trace, "nimbra_trevalo_lib::providers::openai", true},
          {Level::Info, "nimbra_trevalo_lib", false},
          {Level::Warn, "nimbra_trevalo_lib", true},
          {Level::Warn, "other", true}}},
        // The longest covering target decides, whatever the order of the text.
        {"nimbra_trevalo_lib::mcp=off,nimbra_trevalo_lib=debug",
         {{Level::Error, "nimbra_trevalo_lib::mcp", false},
          {Level::Error, "nimbra_trevalo_lib::mcp::child", false},
          {Level::Debug, "nimbra_trevalo_lib::mcpx", true},
          {Level::Debug, "nimbra_trevalo_lib", true}}},
        {"trace,noisy=off", {{Level::Error, "noisy::inner", false}, {Level::Trace, "quiet", true}}},
        // Levels in any case; targets are case-sensitive.
        {"http_trace=DeBuG,Mixed=WARN",
         {{Level::Debug, "http_trace", true},
          {Level::Trace, "http_trace", false},
          {Level::Warn, "Mixed", true},
          {Level::Warn, "mixed", false}}},
        {"OFF", {{Level::Error, "anything", false}}},
        // Blanks around parts and empty items between commas are tolerated.
        {" a = info , , b=warn ,",
         {{Level::Info, "a", true}, {Level::Warn, "b", true}, {Level::Info, "b", false}}},
        // A target named twice keeps its last level; so does the default.
        {"a=info,a=error,debug,warn",
         {{Level::Warn, "a", false}, {Level::Error, "a", true}, {Level::Info, "z", false}}},
        // A target may be called like a level when it has `=`.
        {"info=debug", {{Level::Debug, "info", true}, {Level::Error, "other", false}}},
    };
    for (const auto& c : cases) {
        const auto filter = Filter::parse(c.text);
        // Stops the test here, because reading the filter out of a failed result below would be
        // invalid.
        ASSERT_TRUE(filter.has_value()) << c.text << ": " << filter.error().message;
        expect_probes(*filter, c.probes, c.text);
    }
}

// One bad directive makes the whole text fail, even beside a good one:
// `nimbra_trevalo_lib=info,http_trace=loud` gives no filter at all. Only a piece of each message
// is compared, so its wording may change as long as it still names the offending part.
TEST(FilterParse, RefusesInvalidTextWithTheOffendingPart) {
    // The first `=` separates target from level, so `a=b=c` is refused for the level `b=c`. Text
    // made only of blanks and commas counts as having no directive, although empty items beside a
    // real one are accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no directive"},          {" , ,", "no directive"},
        {"foo=bar", "`bar`"},          {"foo=", "invalid level"},
        {"=info", "invalid target"},   {"a=b=c", "`b=c`"},
        {"foo bar", "`foo bar`"},      {"a::=info", "`a::`"},
        {"::a=info", "`::a`"},         {"a:::b=info", "`a:::b`"},
        {"a[span]=info", "`a[span]`"}, {"nimbra_trevalo_lib=info,http_trace=loud", "`loud`"},
    };
    for (const auto& [text, reason] : cases) {
        const auto filter = Filter::parse(text);
        ASSERT_FALSE(filter.has_value()) << text;
        EXPECT_NE(filter.error().message.find(reason), std::string::npos)
            << text << ": " << filter.error().message;
    }
}

// Built on first use and then shared by the tests that expect the default filter. A change of the
// default has to be made here too.
const std::vector<Probe>& default_probes() {
    static const std::vector<Probe> kProbes = {
        {Level::Info, "nimbra_trevalo_lib", true},
        {Level::Info, "nimbra_trevalo_lib::registry", true},
        {Level::Debug, "nimbra_trevalo_lib::registry", false},
        {Level::Debug, "http_trace", true},
        {Level::Trace, "http_trace", false},
        {Level::Error, "nimbra_trevalo_server", false},
        {Level::Error, "nimbra_trevalo_server::api::chat", false},
        {Level::Error, "nimbra_trevalo_libx", false},
        {Level::Error, "other", false},
    };
    return kProbes;
}

// The server's own target is off even for errors, so a server that should log needs a filter that
// names it.
TEST(Filter, DefaultEnablesTheLibraryAndTheTracingLayerOnly) {
    expect_probes(Filter::default_filter(), default_probes(), "default");
}

// Unset, invalid and empty values all end in the default. A valid value replaces the default
// instead of adding to it: naming only the server turns the library off.
TEST(Filter, EnvironmentValueFallsBackToTheDefault) {
    expect_probes(Filter::from_env_value(nullptr), default_probes(), "unset");
    expect_probes(Filter::from_env_value("nimbra_trevalo_lib=loud"), default_probes(), "invalid");
    expect_probes(Filter::from_env_value(""), default_probes(), "empty");
    expect_probes(
        Filter::from_env_value("nimbra_trevalo_server=info"),
        {{Level::Info, "nimbra_trevalo_server", true}, {Level::Info, "nimbra_trevalo_lib", false}},
        "valid");
}

TEST(Filter, FromEnvReadsTheFilterVariable) {
    ASSERT_EQ(::setenv(kFilterEnvVar, "nimbra_trevalo_server=debug", 1), 0);
    const auto filter = Filter::from_env();
    // Cleared before the checks, so a failed one cannot leave the variable set for later tests.
    // The filter already made must keep its answers without it.
    ASSERT_EQ(::unsetenv(kFilterEnvVar), 0);
    EXPECT_TRUE(filter.enabled(Level::Debug, "nimbra_trevalo_server::api"));
    EXPECT_FALSE(filter.enabled(Level::Error, "nimbra_trevalo_lib"));
    expect_probes(Filter::from_env(), default_probes(), "after unset");
}

// A default-constructed filter enables nothing, which is different from the default filter; a
// filter made from a level applies it to every target.
TEST(Filter, EmptyFilterAndAtLevel) {
    EXPECT_FALSE(Filter().enabled(Level::Error, "nimbra_trevalo_lib"));
    const auto debug = Filter::at_level(LevelFilter::Debug);
    EXPECT_TRUE(debug.enabled(Level::Debug, "any"));
    EXPECT_FALSE(debug.enabled(Level::Trace, "any"));
}

// The text is compared literally and then parsed back, so the writer and the parser of filter text
// are held to the same syntax.
TEST(Filter, LevelTextNamesLibraryAndTracingLayerOnly) {
    const auto text = level_filter_text("warn");
    EXPECT_EQ(text, "nimbra_trevalo_lib=warn,http_trace=warn");
    const auto filter = Filter::parse(text);
    ASSERT_TRUE(filter.has_value());
    expect_probes(*filter,
                  {{Level::Warn, "nimbra_trevalo_lib::mcp", true},
                   {Level::Info, "nimbra_trevalo_lib::mcp", false},
                   {Level::Warn, "http_trace", true},
                   {Level::Error, "nimbra_trevalo_server", false}},
                  text);
}

}  // namespace
}  // namespace trevalo::diag

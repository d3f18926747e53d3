#pragma once

// What a YAML node of the models file is. yaml-cpp hands every scalar over as text; which of
// them are numbers, booleans or strings is decided here, after the core schema: a quoted scalar
// is always a string, a plain one is resolved by its text, and the standard tags force a kind.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trevalo::registry {

enum class NodeKind { Null, Bool, Int, Float, String, Mapping, Sequence };

// The node's kind; a tag that does not fit its text ("invalid value `x` for tag !!int") or that
// is not a standard one ("unsupported tag `!x`") is refused with that problem.
std::expected<NodeKind, std::string> resolve_kind(const YAML::Node& node);

// How an error names a node of that kind: "null", "integer `12`", "string \"x\"", "a mapping".
std::string describe(NodeKind kind, const YAML::Node& node);

// An integer's text in any of the core schema's forms: decimal with an optional sign, 0x hex or
// 0o octal.
struct Integer {
    bool negative = false;
    bool overflow = false;  // beyond 64 bits
    std::uint64_t magnitude = 0;
};
Integer parse_integer(std::string_view text);

// The value of a scalar of kind Int or Float, or of a !!float tagged integer. A magnitude beyond
// the range of double reads as infinity, one below it as zero.
double parse_float(std::string_view text);

// A scalar's text, always UTF-8 (see the definition for the one repair this needs).
std::string scalar_text(const YAML::Node& node);

}  // namespace trevalo::registry

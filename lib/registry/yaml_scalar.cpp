/*
 * Gives scalars their kind and value in two separate steps. resolve_kind looks at the node type,
 * then the tag, then, for plain text, tries the grammar predicates in a fixed order. parse_integer
 * and parse_float convert afterwards and report no syntax errors, so their callers must have
 * resolved the kind first. scalar_text stands apart from both and only repairs the bytes of a
 * string.
 */
#include "registry/yaml_scalar.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace trevalo::registry {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digits(std::string_view text, bool (*digit)(char)) {
    // Without this, a bare "0x", "0o" or "-" would count as an integer with no digits; refused
    // here, they end up as strings.
    if (text.empty()) return false;
    for (const char c : text) {
        if (!digit(c)) return false;
    }
    return true;
}

bool is_dec(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_oct(char c) {
    return c >= '0' && c <= '7';
}

bool is_int_text(std::string_view text) {
    // The prefixes are tested before the sign, so they take none: "-0x1F" loses its "-" and then
    // fails as decimal at the "x", which makes it a string. Both prefixes are lower case only.
    if (text.starts_with("0x")) return is_digits(text.substr(2), is_hex);
    if (text.starts_with("0o")) return is_digits(text.substr(2), is_oct);
    if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
    return is_digits(text, is_dec);
}

bool is_infinity_text(std::string_view text) {
    return text == ".inf" || text == ".Inf" || text == ".INF";
}

bool is_nan_text(std::string_view text) {
    return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// Infinity takes a sign, NaN does not.
bool is_special_float(std::string_view text) {
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);
        return is_infinity_text(text);
    }
    return is_infinity_text(text) || is_nan_text(text);
}

// The number of decimal digits at `text[i]`, moving `i` past them.
std::size_t skip_digits(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && is_dec(text[i])) ++i;
    return i - start;
}

void skip_sign(std::string_view text, std::size_t& i) {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view text) {
    if (is_special_float(text)) return true;
    std::size_t i = 0;
    skip_sign(text, i);
    // Digits may be missing on one side of the point but not on both: ".5" and "5." pass, "." does
    // not. Without a point, leading digits are required.
    const std::size_t digits = skip_digits(text, i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t fraction = skip_digits(text, i);
        if (digits == 0 && fraction == 0) return false;
    } else if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        skip_sign(text, i);
        // An exponent mark needs digits after it, so "1e" and "1e+" stay strings.
        if (skip_digits(text, i) == 0) return false;
    }
    // The parts above match only a prefix; text left over, as in "1.2.3", makes the whole a
    // string.
    return i == text.size();
}

bool is_bool_text(std::string_view text) {
    return text == "true" || text == "True" || text == "TRUE" || text == "false" ||
           text == "False" || text == "FALSE";
}

// A plain scalar, by its text alone.
NodeKind resolve_plain(std::string_view text) {
    if (is_bool_text(text)) return NodeKind::Bool;
    // Must come before the float test, whose grammar also accepts plain digits: "12" would
    // otherwise resolve as Float.
    if (is_int_text(text)) return NodeKind::Int;
    if (is_float_text(text)) return NodeKind::Float;
    return NodeKind::String;
}

// A scalar with an explicit tag, which must be a standard one that fits the text.
std::expected<NodeKind, std::string> resolve_tagged(const std::string& tag, std::string_view text) {
    // A tag without the standard prefix leaves `name` empty, which matches none of the tests below
    // and falls through to the unsupported tag error.
    const std::string_view name = std::string_view(tag).starts_with(kTagPrefix)
                                      ? std::string_view(tag).substr(kTagPrefix.size())
                                      : std::string_view{};
    if (name == "str") return NodeKind::String;
    // `!!str` and `!!null` force their kind whatever the text is; the three tags after them also
    // check it.
    if (name == "null") return NodeKind::Null;
    if (name == "bool" && is_bool_text(text)) return NodeKind::Bool;
    if (name == "int" && is_int_text(text)) return NodeKind::Int;
    // Integer text is tested separately because the float grammar has no 0x or 0o forms: `!!float
    // 0x10` is a Float.
    if (name == "float" && (is_float_text(text) || is_int_text(text))) return NodeKind::Float;
    // Reached with one of these names only when its text did not fit, as with `!!int abc`, so the
    // tag is known and the value is at fault.
    if (name == "bool" || name == "int" || name == "float") {
        return std::unexpected(fmt::format("invalid value `{}` for tag !!{}", text, name));
    }
    return std::unexpected(fmt::format("unsupported tag `{}`", tag));
}

}  // namespace

std::expected<NodeKind, std::string> resolve_kind(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            return NodeKind::Mapping;
        case YAML::NodeType::Sequence:
            return NodeKind::Sequence;
        case YAML::NodeType::Scalar:
            break;
        default:
            return NodeKind::Null;
    }
    const std::string& tag = node.Tag();
    if (tag == "!") return NodeKind::String;  // quoted
    // yaml-cpp marks a plain scalar with "?". Plain nulls such as `~` have already left the switch
    // as Null nodes, so resolve_plain needs no null case.
    if (tag == "?" || tag.empty()) return resolve_plain(node.Scalar());
    return resolve_tagged(tag, node.Scalar());
}

std::string describe(NodeKind kind, const YAML::Node& node) {
    switch (kind) {
        case NodeKind::Null:
            return "null";
        case NodeKind::Bool:
            return fmt::format("boolean `{}`", node.Scalar());
        case NodeKind::Int:
            return fmt::format("integer `{}`", node.Scalar());
        case NodeKind::Float:
            return fmt::format("floating point `{}`", node.Scalar());
        case NodeKind::String:
            return fmt::format("string \"{}\"", node.Scalar());
        case NodeKind::Mapping:
            return "a mapping";
        case NodeKind::Sequence:
            return "a sequence";
    }
    return "a value";
}

// Expects text that passed is_int_text. The sign is kept apart from the magnitude, so the full
// unsigned range fits with either sign: "-5" gives negative and 5.
Integer parse_integer(std::string_view text) {
    Integer value;
    unsigned base = 10;
    if (text.starts_with("0x")) {
        base = 16, text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8, text.remove_prefix(2);
    } else if (text.starts_with('+') || text.starts_with('-')) {
        value.negative = text.front() == '-';
        // std::from_chars accepts no leading "+" and, for an unsigned target, no "-", so the sign
        // has to go first.
        text.remove_prefix(1);
    }
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value.magnitude, base);
    // On overflow from_chars leaves its target untouched, so `magnitude` is still 0 and means
    // nothing until `overflow` has been checked.
    value.overflow = ec == std::errc::result_out_of_range;
    return value;
}

double parse_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (body.starts_with('+') || body.starts_with('-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double magnitude = 0;
    if (is_infinity_text(body)) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (is_nan_text(body)) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_int_text(body) && (body.starts_with("0x") || body.starts_with("0o"))) {
        magnitude = static_cast<double>(parse_integer(body).magnitude);
    } else {
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
        // from_chars reports the same error for too large and too small and stores no value;
        // strtod tells them apart, turning 1e400 into infinity and 1e-400 into zero.
        if (ec == std::errc::result_out_of_range) {
            magnitude = std::strtod(std::string(body).c_str(), nullptr);  // infinity or zero
        }
    }
    // Negating at the end also carries the sign to infinity and zero: "-.inf" and "-0.0" keep
    // theirs.
    return negative ? -magnitude : magnitude;
}

// yaml-cpp 0.7 decodes the escapes "\N" (U+0085) and "\_" (U+00A0) to the single bytes 0x85 and
// 0xA0, which are not UTF-8; the file itself is UTF-8, so such a byte standing outside a valid
// sequence can only come from them and gets its proper encoding.
std::string scalar_text(const YAML::Node& node) {
    const std::string& raw = node.Scalar();
    if (text::is_valid_utf8(raw)) return raw;
    std::string out;
    // Each repaired byte grows from one to two, so this leaves room for eight repairs before the
    // string must reallocate.
    out.reserve(raw.size() + 8);
    for (std::string_view rest = raw; !rest.empty();) {
        const auto decoded = text::decode_one(rest);
        const auto byte = static_cast<unsigned char>(rest.front());
        // Decoding whole sequences protects continuation bytes: "à" is C3 A0, and its A0 is
        // consumed with the C3, never seen alone.
        if (!decoded.valid && (byte == 0x85 || byte == 0xA0)) {
            // The byte's value is also its code point, so 0x85 is written as C2 85.
            text::append_utf8(out, byte);
            rest.remove_prefix(1);
            continue;
        }
        // Relies on decode_one reporting a length of at least one; a zero would keep the loop from
        // ending.
        out.append(rest.substr(0, decoded.length));
        rest.remove_prefix(decoded.length);
    }
    return out;
}

}  // namespace trevalo::registry

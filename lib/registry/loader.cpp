/*
 * Turns YAML text that describes models into a ModelsConfig and writes such records back as YAML.
 * Loading reads the file, checks that it is UTF-8, counts documents in a first parser pass, then
 * walks the node tree built by a second one. The walk asks kind_of about a value before converting
 * it and stops at the first failure, with a message that gives the path and position. Saving
 * builds the complete text before the file is touched. The two directions must stay in step:
 * whatever the writer emits has to pass the reader's type checks.
 */
#include "registry/loader.hpp"

#include "config/files.hpp"
#include "config/text.hpp"
#include "diag/log.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace trevalo::registry {
namespace {

using config::ContextError;

constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::registry::loader";

// ---------------------------------------------------------------------------------------------
// Scalars. yaml-cpp hands every scalar over as text; which of them are numbers, booleans or
// strings is decided here, after the core schema: a quoted scalar is always a string, a plain one
// is resolved by its text, and the standard tags force a kind.

enum class Kind { Null, Bool, Int, Float, String, Mapping, Sequence };

// The full form of the `!!` shorthand: `!!int` arrives from the parser as this prefix followed by
// `int`, and kind_of strips it to get the short name.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty text is refused, so a prefix or a sign with nothing after it, such as `0x` or `-`, does
// not count as a number.
bool is_digits(std::string_view text, bool (*digit)(char)) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!digit(c)) {
            return false;
        }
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

// A sign goes with decimal digits only. `-12` is an integer, while `-0x1F` loses its sign, fails
// on the `x` and ends up as a string. Leading zeros stay decimal: `010` is ten, `0o10` is eight.
bool is_int_text(std::string_view text) {
    if (text.starts_with("0x")) {
        return is_digits(text.substr(2), is_hex);
    }
    if (text.starts_with("0o")) {
        return is_digits(text.substr(2), is_oct);
    }
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);
    }
    return is_digits(text, is_dec);
}

// A sign is accepted before infinity but not before not-a-number, so `-.inf` is a float and
// `-.nan` stays a string.
bool is_special_float(std::string_view text) {
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);
        return text == ".inf" || text == ".Inf" || text == ".INF";
    }
    return text == ".inf" || text == ".Inf" || text == ".INF" || text == ".nan" || text == ".NaN" ||
           text == ".NAN";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view text) {
    if (is_special_float(text)) {
        return true;
    }
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < text.size() && is_dec(text[i])) {
        ++i, ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t fraction = 0;
        while (i < text.size() && is_dec(text[i])) {
            ++i, ++fraction;
        }
        // A lone point has no digit on either side and is no number; `1.` and `.5` both pass.
        if (digits == 0 && fraction == 0) {
            return false;
        }
    } else if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exponent = 0;
        while (i < text.size() && is_dec(text[i])) {
            ++i, ++exponent;
        }
        // An exponent marker needs digits after it, so `1e` and `1e+` remain strings.
        if (exponent == 0) {
            return false;
        }
    }
    // Leftover characters make the text a string: `1.2.3` stops at its second point and `8k` at
    // the letter.
    return i == text.size();
}

bool is_bool_text(std::string_view text) {
    return text == "true" || text == "True" || text == "TRUE" || text == "false" ||
           text == "False" || text == "FALSE";
}

// Decides a node's kind from its type, tag and text; the read functions of Decoder rely on this,
// not on yaml-cpp's own conversions. The error text carries no position, since Decoder::kind adds
// path and position to it.
std::expected<Kind, std::string> kind_of(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            return Kind::Mapping;
        case YAML::NodeType::Sequence:
            return Kind::Sequence;
        case YAML::NodeType::Scalar:
            break;
        default:
            return Kind::Null;
    }
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!") {
        return Kind::String;  // quoted
    }
    // A plain scalar without an explicit tag. The order of the tests matters: the float pattern
    // also matches bare digits such as `42`, so integers have to be tried first.
    if (tag == "?" || tag.empty()) {
        if (is_bool_text(text)) {
            return Kind::Bool;
        }
        if (is_int_text(text)) {
            return Kind::Int;
        }
        if (is_float_text(text)) {
            return Kind::Float;
        }
        return Kind::String;
    }
    // A tag outside the standard prefix leaves the name empty, which matches none of the names
    // below and falls through to the unsupported tag error.
    const std::string_view name = std::string_view(tag).starts_with(kTagPrefix)
                                      ? std::string_view(tag).substr(kTagPrefix.size())
                                      : std::string_view{};
    if (name == "str") {
        return Kind::String;
    }
    if (name == "null") {
        return Kind::Null;
    }
    if (name == "bool" && is_bool_text(text)) {
        return Kind::Bool;
    }
    if (name == "int" && is_int_text(text)) {
        return Kind::Int;
    }
    // Integer text is accepted under a float tag, so `!!float 0x10` is a Float; parse_float has a
    // branch for the prefixed forms because of this.
    if (name == "float" && (is_float_text(text) || is_int_text(text))) {
        return Kind::Float;
    }
    // The tag is known but the text does not fit it, as in `!!int abc`. This must come after the
    // tests above, which return for the texts that do fit.
    if (name == "bool" || name == "int" || name == "float") {
        return std::unexpected(fmt::format("invalid value `{}` for tag !!{}", text, name));
    }
    return std::unexpected(fmt::format("unsupported tag `{}`", tag));
}

// Words a value for the "invalid type" messages. The kind is passed in because the node itself
// only knows that it is a scalar, not which sort kind_of made of it.
std::string describe(Kind kind, const YAML::Node& node) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return fmt::format("boolean `{}`", node.Scalar());
        case Kind::Int:
            return fmt::format("integer `{}`", node.Scalar());
        case Kind::Float:
            return fmt::format("floating point `{}`", node.Scalar());
        case Kind::String:
            return fmt::format("string \"{}\"", node.Scalar());
        case Kind::Mapping:
            return "a mapping";
        case Kind::Sequence:
            return "a sequence";
    }
    return "a value";
}

// Sign and magnitude are kept apart so that the caller can apply its own range check and can still
// tell `-0` from a real negative number.
struct Integer {
    bool negative = false;
    bool overflow = false;  // beyond 64 bits
    std::uint64_t magnitude = 0;
};

// Expects text that is_int_text has accepted; other text is not reported as an error. `0x1F` gives
// magnitude 31, and `-7` gives negative with magnitude 7.
Integer parse_integer(std::string_view text) {
    Integer value;
    unsigned base = 10;
    if (text.starts_with("0x")) {
        base = 16, text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8, text.remove_prefix(2);
    } else if (text.starts_with('+') || text.starts_with('-')) {
        // std::from_chars takes no leading plus, and no minus for an unsigned target, so the sign
        // has to be removed first.
        value.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value.magnitude, base);
    // On overflow std::from_chars leaves its target untouched, so magnitude is still 0. Callers
    // have to look at this flag before they use the number.
    value.overflow = ec == std::errc::result_out_of_range;
    return value;
}

// Expects text of kind Int or Float. The sign is taken off first, because std::from_chars refuses
// a plus, and is put back at the end by negation, which keeps `-0.0` a negative zero.
double parse_float(const std::string& text) {
    std::string_view body = text;
    bool negative = false;
    if (body.starts_with('+') || body.starts_with('-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double magnitude = 0;
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (body == ".nan" || body == ".NaN" || body == ".NAN") {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_int_text(body) && (body.starts_with("0x") || body.starts_with("0o"))) {
        magnitude = static_cast<double>(parse_integer(body).magnitude);
    } else {
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
        // Out of range leaves magnitude at 0 for both huge and tiny numbers. strtod tells the two
        // apart: `1e400` becomes infinity, `1e-400` becomes zero.
        if (ec == std::errc::result_out_of_range) {
            magnitude = std::strtod(std::string(body).c_str(), nullptr);  // infinity or zero
        }
    }
    return negative ? -magnitude : magnitude;
}

// ---------------------------------------------------------------------------------------------
// Decoding into records.

std::string join(const std::string& path, std::string_view key) {
    // Paths in messages grow through this and index(), for example
    // `models.m1.backends[0].priority`. The empty root path adds no leading dot.
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string index(const std::string& path, std::size_t i) {
    return fmt::format("{}[{}]", path, i);
}

// A scalar's text. yaml-cpp 0.7 decodes the escapes "\N" (U+0085) and "\_" (U+00A0) to the
// single bytes 0x85 and 0xA0, which are not UTF-8; the file itself is UTF-8, so such a byte
// standing outside a valid sequence can only come from them and gets its proper encoding.
std::string scalar_text(const YAML::Node& node) {
    const std::string& raw = node.Scalar();
    if (text::is_valid_utf8(raw)) {
        return raw;
    }
    std::string out;
    // A repaired byte grows from one byte to two (0x85 becomes C2 85), so the spare room covers
    // eight repairs before the string has to grow.
    out.reserve(raw.size() + 8);
    for (std::string_view rest = raw; !rest.empty();) {
        // Decoding whole sequences keeps continuation bytes apart from stray ones: in `à`, which
        // is C3 A0, the A0 is passed over together with its lead byte and not rewritten. The loop
        // needs decode_one to report a length of at least one, or it would not advance.
        const auto decoded = text::decode_one(rest);
        const auto byte = static_cast<unsigned char>(rest.front());
        if (!decoded.valid && (byte == 0x85 || byte == 0xA0)) {
            text::append_utf8(out, byte);
            rest.remove_prefix(1);
            continue;
        }
        // Valid sequences and other invalid bytes are copied as they are; only the two escape
        // bytes are changed.
        out.append(rest.substr(0, decoded.length));
        rest.remove_prefix(decoded.length);
    }
    return out;
}

// The text of a key that can name a field: a scalar that is not null.
std::optional<std::string> field_name(const YAML::Node& key) {
    if (key.Type() != YAML::NodeType::Scalar) {
        return std::nullopt;
    }
    // The raw text is enough here, since the names it is compared with are plain ASCII. Quoting
    // makes no difference: `"tier"` and `tier` name the same field.
    return key.Scalar();
}

// Walks the node tree from the root down to single values. Its methods return false on failure
// after storing a message through fail(), so a caller only has to pass the false on, and the first
// problem ends the walk. Output parameters may be half filled by then; decode() drops them by
// returning the error alone.
class Decoder {
  public:
    std::expected<ModelsConfig, std::string> decode(const YAML::Node& root) {
        ModelsConfig config;
        if (!decode_root(root, config)) {
            return std::unexpected(std::move(error_));
        }
        return config;
    }

  private:
    bool fail(const YAML::Node& at, const std::string& path, std::string_view problem) {
        return fail(at.Mark(), path, problem);
    }

    // Stores the message and returns false, so a check can end with `return fail(...)` or `ok ||
    // fail(...)`. A later call would overwrite the message, which is why callers return at once
    // after a failure.
    bool fail(const YAML::Mark& mark, const std::string& path, std::string_view problem) {
        error_ = path.empty() ? std::string(problem) : fmt::format("{}: {}", path, problem);
        // yaml-cpp counts lines and columns from zero, people from one. A null mark has no
        // position to show, and the message then ends without one.
        if (!mark.is_null()) {
            error_ += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
        }
        return false;
    }

    // Produces messages such as `models.m1.context_window: invalid type: string "8k", expected an
    // unsigned 32-bit integer`, followed by the position.
    bool invalid_type(const YAML::Node& node, Kind kind, const std::string& path,
                      std::string_view expected) {
        return fail(node, path,
                    fmt::format("invalid type: {}, expected {}", describe(kind, node), expected));
    }

    // Resolves a node's kind, reporting a bad tag at the node.
    std::optional<Kind> kind(const YAML::Node& node, const std::string& path) {
        auto kind = kind_of(node);
        if (!kind) {
            // The message is stored here, so a caller that gets an empty optional returns false
            // without calling fail() again.
            fail(node, path, kind.error());
            return std::nullopt;
        }
        return *kind;
    }

    // Marks a field as seen; a second occurrence is refused at its key.
    bool first_time(bool& seen, const YAML::Node& key, const std::string& path,
                    std::string_view name) {
        // Two `tier` keys in one model stop the load instead of letting one of them win. The error
        // points at the second key, not at its value.
        if (seen) {
            return fail(key, path, fmt::format("duplicate field `{}`", name));
        }
        seen = true;
        return true;
    }

    bool decode_root(const YAML::Node& root, ModelsConfig& config) {
        const auto root_kind = kind(root, "");
        if (!root_kind) {
            return false;
        }
        // A null root passes as a mapping without entries, so it ends in the "missing field" error
        // below and not in a type error.
        if (*root_kind != Kind::Mapping && *root_kind != Kind::Null) {
            return invalid_type(root, *root_kind, "", "a mapping");
        }
        bool seen = false;
        if (*root_kind == Kind::Mapping) {
            for (const auto& entry : root) {
                // Other top-level keys are skipped without a look at their values. A key that is
                // not a scalar gives an empty optional, which never equals the name.
                if (field_name(entry.first) == "models") {
                    if (!first_time(seen, entry.first, "", "models") ||
                        !decode_models(entry.second, "models", config.models)) {
                        return false;
                    }
                }
            }
        }
        return seen || fail(root, "", "missing field `models`");
    }

    // Fills the map from model id to record. A `models:` key without a value is null and counts as
    // an empty list of models, unlike a missing key, which decode_root refuses.
    bool decode_models(const YAML::Node& node, const std::string& path, ModelMap& models) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        if (*node_kind == Kind::Null) {
            return true;
        }
        if (*node_kind != Kind::Mapping) {
            return invalid_type(node, *node_kind, path, "a mapping");
        }
        for (const auto& entry : node) {
            const auto key_kind = kind(entry.first, path);
            if (!key_kind) {
                return false;
            }
            // Booleans and numbers are allowed as ids and keep their spelling: a plain key `4.10`
            // is the id "4.10", not 4.1.
            if (*key_kind == Kind::Null || *key_kind == Kind::Mapping ||
                *key_kind == Kind::Sequence) {
                return invalid_type(entry.first, *key_kind, path, "a model id string");
            }
            const std::string id = scalar_text(entry.first);
            ModelConfig model;
            if (!decode_model(entry.second, join(path, id), model)) {
                return false;
            }
            // Model ids are data, not fields, so a repeated id is no error: the later record
            // replaces the earlier one. The earlier one was still decoded in full, and a mistake
            // in it would already have ended the load.
            models.insert_or_assign(id, std::move(model));
        }
        return true;
    }

    bool decode_model(const YAML::Node& node, const std::string& path, ModelConfig& model) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        // Null is treated as a mapping without fields, so `m1:` with nothing below it reports the
        // missing `display_name`.
        if (*node_kind != Kind::Mapping && *node_kind != Kind::Null) {
            return invalid_type(node, *node_kind, path, "a model mapping");
        }
        // These flags serve twice: first_time() uses them to catch a repeated field, and the
        // checks at the end use them to find missing ones. Only display_name and backends are
        // required; the other three keep what a new ModelConfig holds.
        bool display_name = false, tier = false, capabilities = false, context_window = false,
             backends = false;
        if (*node_kind == Kind::Mapping) {
            for (const auto& entry : node) {
                const auto name = field_name(entry.first);
                if (!name) {
                    continue;
                }
                const YAML::Node& value = entry.second;
                const auto field_path = join(path, *name);
                bool ok = true;
                if (*name == "display_name") {
                    ok = first_time(display_name, entry.first, path, *name) &&
                         read_string(value, field_path, model.display_name);
                } else if (*name == "tier") {
                    ok = first_time(tier, entry.first, path, *name) &&
                         read_tier(value, field_path, model.tier);
                } else if (*name == "capabilities") {
                    ok = first_time(capabilities, entry.first, path, *name) &&
                         read_strings(value, field_path, model.capabilities);
                } else if (*name == "context_window") {
                    ok = first_time(context_window, entry.first, path, *name) &&
                         read_u32(value, field_path, model.context_window, /*optional=*/true);
                } else if (*name == "backends") {
                    ok = first_time(backends, entry.first, path, *name) &&
                         read_backends(value, field_path, model.backends);
                }
                // A name that matched no branch leaves ok true, so unknown fields are ignored
                // together with their values, even if a value has a tag that kind_of would refuse.
                if (!ok) {
                    return false;
                }
            }
        }
        if (!display_name) {
            return fail(node, path, "missing field `display_name`");
        }
        // Present is enough: `backends:` with a null or an empty sequence passes and gives a model
        // without backends.
        return backends || fail(node, path, "missing field `backends`");
    }

    // Works like decode_model, but all five fields are required, and none of them may be null.
    bool decode_backend(const YAML::Node& node, const std::string& path, Backend& backend) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        if (*node_kind != Kind::Mapping && *node_kind != Kind::Null) {
            return invalid_type(node, *node_kind, path, "a backend mapping");
        }
        bool provider = false, model_id = false, priority = false, input_cost = false,
             output_cost = false;
        if (*node_kind == Kind::Mapping) {
            for (const auto& entry : node) {
                const auto name = field_name(entry.first);
                if (!name) {
                    continue;
                }
                const YAML::Node& value = entry.second;
                const auto field_path = join(path, *name);
                bool ok = true;
                if (*name == "provider") {
                    ok = first_time(provider, entry.first, path, *name) &&
                         read_string(value, field_path, backend.provider);
                } else if (*name == "model_id") {
                    ok = first_time(model_id, entry.first, path, *name) &&
                         read_string(value, field_path, backend.model_id);
                } else if (*name == "priority") {
                    ok = first_time(priority, entry.first, path, *name) &&
                         read_u32(value, field_path, backend.priority, /*optional=*/false);
                } else if (*name == "input_cost") {
                    ok = first_time(input_cost, entry.first, path, *name) &&
                         read_f64(value, field_path, backend.input_cost);
                } else if (*name == "output_cost") {
                    ok = first_time(output_cost, entry.first, path, *name) &&
                         read_f64(value, field_path, backend.output_cost);
                }
                if (!ok) {
                    return false;
                }
            }
        }
        // The order of this table decides which missing field is named when several are absent. A
        // backend that is null or an empty mapping is reported as lacking `provider`.
        const std::pair<bool, std::string_view> required[] = {{provider, "provider"},
                                                              {model_id, "model_id"},
                                                              {priority, "priority"},
                                                              {input_cost, "input_cost"},
                                                              {output_cost, "output_cost"}};
        for (const auto& [present, name] : required) {
            if (!present) {
                return fail(node, path, fmt::format("missing field `{}`", name));
            }
        }
        return true;
    }

    // Any scalar but null is taken as its text: a model id or a display name may well look
    // like a number.
    bool read_string(const YAML::Node& node, const std::string& path, std::string& out) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        // Null is refused here, so an empty `display_name:` is an error and does not become an
        // empty string; `display_name: ""` is accepted.
        if (*node_kind == Kind::Null || *node_kind == Kind::Mapping ||
            *node_kind == Kind::Sequence) {
            return invalid_type(node, *node_kind, path, "a string");
        }
        // The text is taken as spelled, not as a value: `model_id: 007` stays "007" and `true`
        // stays "true".
        out = scalar_text(node);
        return true;
    }

    bool read_tier(const YAML::Node& node, const std::string& path, ModelTier& out) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        if (*node_kind == Kind::Null) {
            return true;  // absent: the default stays
        }
        if (*node_kind == Kind::Mapping || *node_kind == Kind::Sequence) {
            return invalid_type(node, *node_kind, path, "`premium` or `regular`");
        }
        // Booleans and numbers are not sorted out by kind; they reach parse_model_tier as text,
        // and a text it does not know gives the "unknown variant" message.
        const auto tier = parse_model_tier(node.Scalar());
        if (!tier) {
            return fail(node, path,
                        fmt::format("unknown variant `{}`, expected `premium` or `regular`",
                                    node.Scalar()));
        }
        out = *tier;
        return true;
    }

    // With `optional` set, null leaves `out` at its default and succeeds, as for context_window.
    // Without it null is a type error, as for priority. A quoted "5" is a string and is refused in
    // both cases, as is `5.0`.
    bool read_u32(const YAML::Node& node, const std::string& path, std::uint32_t& out,
                  bool optional) {
        constexpr std::string_view expected = "an unsigned 32-bit integer";
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        if (*node_kind == Kind::Null && optional) {
            return true;
        }
        if (*node_kind != Kind::Int) {
            return invalid_type(node, *node_kind, path, expected);
        }
        const auto value = parse_integer(node.Scalar());
        // The overflow test is needed because an overflowing number has magnitude 0 and would
        // otherwise pass as zero. `-0` is accepted as 0, `-1` is not; 4294967295 is the largest
        // value that passes and 4294967296 is refused.
        if (value.overflow || (value.negative && value.magnitude != 0) ||
            value.magnitude > std::numeric_limits<std::uint32_t>::max()) {
            return fail(
                node, path,
                fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), expected));
        }
        out = static_cast<std::uint32_t>(value.magnitude);
        return true;
    }

    // Takes integers as well, so a cost can be written `3` or `3.0`. The result may also be an
    // infinity or not-a-number, forms that format_float can write back.
    bool read_f64(const YAML::Node& node, const std::string& path, double& out) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        if (*node_kind != Kind::Int && *node_kind != Kind::Float) {
            return invalid_type(node, *node_kind, path, "a number");
        }
        out = parse_float(node.Scalar());
        return true;
    }

    bool read_strings(const YAML::Node& node, const std::string& path,
                      std::vector<std::string>& out) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        // Null leaves the list as it was passed in. A null item inside the list is an error, since
        // read_string refuses it.
        if (*node_kind == Kind::Null) {
            return true;
        }
        if (*node_kind != Kind::Sequence) {
            return invalid_type(node, *node_kind, path, "a sequence of strings");
        }
        for (std::size_t i = 0; i < node.size(); ++i) {
            std::string item;
            // The index becomes part of the path, so a bad third item is reported as
            // `capabilities[2]` under its model.
            if (!read_string(node[i], index(path, i), item)) {
                return false;
            }
            out.push_back(std::move(item));
        }
        return true;
    }

    bool read_backends(const YAML::Node& node, const std::string& path, std::vector<Backend>& out) {
        const auto node_kind = kind(node, path);
        if (!node_kind) {
            return false;
        }
        if (*node_kind == Kind::Null) {
            return true;
        }
        if (*node_kind != Kind::Sequence) {
            return invalid_type(node, *node_kind, path, "a sequence of backends");
        }
        for (std::size_t i = 0; i < node.size(); ++i) {
            // A fresh record for each item, so no value from the previous backend can carry over
            // into the next.
            Backend backend;
            if (!decode_backend(node[i], index(path, i), backend)) {
                return false;
            }
            out.push_back(std::move(backend));
        }
        return true;
    }

    // The message of the failure that ended the walk. fail() writes it and decode() moves it out.
    std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Writing. Every text is double-quoted, so no string can read back as a number, a boolean or
// null; numbers are written so that they read back to the same value.

// Longest quoted model id written as an implicit key; the YAML limit is 1024, kept well clear.
constexpr std::size_t kMaxImplicitKey = 1000;

// Returns the text as a double-quoted YAML scalar, or nothing if it is not UTF-8. Line breaks are
// escaped, so the result stays on one line and cannot disturb the indentation that
// emit_models_yaml builds around it.
std::optional<std::string> quote(std::string_view text) {
    if (!config::is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            // Only ASCII control characters get here, for example 0x1B as `\x1B`. A `\x` escape
            // names a code point, not a byte, so it must not be used for the bytes of a longer
            // UTF-8 sequence.
            out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls, U+0085 (a line break to YAML) among them.
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x80\xA8") {
            out += "\\u2028";
            i += 2;
        } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x80\xA9") {
            out += "\\u2029";
            i += 2;
        } else if (c == 0xEF &&
                   (text.substr(i, 3) == "\xEF\xBB\xBF" || text.substr(i, 3) == "\xEF\xBF\xBE" ||
                    text.substr(i, 3) == "\xEF\xBF\xBF")) {
            // The byte-order mark and the two non-characters are not printable YAML.
            const auto third = static_cast<unsigned char>(text[i + 2]);
            out += text[i + 1] == '\xBB' ? "\\uFEFF" : (third == 0xBE ? "\\uFFFE" : "\\uFFFF");
            // Two steps here and one from the loop pass the three bytes of the character.
            i += 2;
        } else {
            // The bytes of other multi-byte characters arrive here one at a time and are copied
            // unchanged, so the sequence stays whole.
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// The shortest text that reads back as the same double, always with a decimal point; very large
// and very small magnitudes with an exponent.
std::string format_float(double value) {
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? ".inf" : "-.inf";
    }
    const double magnitude = std::fabs(value);
    // Besides readability this bounds the length: a fixed form of 1e300 would need over 300
    // digits, far more than the buffer holds. Zero is excluded, or it would be written with an
    // exponent.
    const bool scientific = magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16);
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, end);
    const auto exponent = text.find('e');
    const auto mantissa = text.substr(0, exponent);
    // Whole numbers come out of std::to_chars without a point. 3 becomes `3.0`, and `1e+16` gets
    // the insertion before its exponent and becomes `1.0e+16`.
    if (mantissa.find('.') == std::string::npos) {
        text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
}

// Where the first two documents of a stream have their root nodes. yaml-cpp 0.7 hands out
// empty documents forever, without consuming input, for some malformed streams (one that begins
// with ","), so YAML::LoadAll never returns there; counting stops at the second document.
class DocumentRoots final : public YAML::EventHandler {
  public:
    // One mark for each document seen so far, in stream order. parse_models_yaml reads both the
    // count and the positions.
    std::vector<YAML::Mark> roots;

    void OnDocumentStart(const YAML::Mark&) override { in_document_ = true; }
    void OnDocumentEnd() override { in_document_ = false; }
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

  private:
    // Called for nodes at any depth, but only the first one after a document start is recorded.
    // Clearing the flag makes nested nodes and later siblings pass without effect.
    void node(const YAML::Mark& mark) {
        if (in_document_) roots.push_back(mark);
        in_document_ = false;
    }

    // True from the start of a document until its root node has been seen.
    bool in_document_ = false;
};

}  // namespace

// Parses and decodes in memory, with no file involved, and turns exceptions into error texts. It
// does not check the encoding itself; load_models_config does that before it calls this.
std::expected<ModelsConfig, std::string> parse_models_yaml(std::string_view text) {
    try {
        // An owned copy serves both passes: the stream for counting documents and the YAML::Load
        // call, which takes a std::string.
        const std::string input(text);
        std::istringstream stream(input);
        YAML::Parser parser(stream);
        DocumentRoots documents;
        // The size test has to stay in the condition, as it is what ends the loop on streams for
        // which the parser keeps producing empty documents.
        while (documents.roots.size() < 2 && parser.HandleNextDocument(documents)) {
        }
        // Reached for empty input or input with nothing but comments. A bare `---` does give a
        // document, whose root is null, and fails later on the missing `models` field.
        if (documents.roots.empty()) {
            return std::unexpected("the file holds no YAML document");
        }
        if (documents.roots.size() > 1) {
            const auto mark = documents.roots[1];
            if (mark.pos == documents.roots[0].pos) {
                return std::unexpected(fmt::format("unexpected character at line {} column {}",
                                                   mark.line + 1, mark.column + 1));
            }
            return std::unexpected(fmt::format(
                "the file holds more than one YAML document (the second at line {} column {})",
                mark.line + 1, mark.column + 1));
        }
        // YAML::Load builds only the first document of a stream, so without the count above later
        // ones would be dropped silently.
        return Decoder().decode(YAML::Load(input));
    } catch (const YAML::Exception& e) {
        // `msg` is used because what() of a YAML exception already includes a position in its own
        // wording; adding it here gives parser errors the same ending as those from Decoder.
        if (e.mark.is_null()) {
            return std::unexpected(e.msg);
        }
        return std::unexpected(
            fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Writes the models in the iteration order of the map. Text that is not valid UTF-8 anywhere in
// them makes the whole call fail, and no partial output is returned.
std::expected<std::string, std::string> emit_models_yaml(const ModelMap& models) {
    // Without entries a block mapping would leave `models:` with no value, which YAML reads as
    // null; `{}` keeps it an empty mapping. Empty capabilities and backends are written as `[]`
    // for the same reason.
    if (models.empty()) {
        return "models: {}\n";
    }
    std::string out = "models:\n";
    const auto quoted = [](std::string_view text, std::string_view what) {
        auto q = quote(text);
        return q ? std::expected<std::string, std::string>(std::move(*q))
                 : std::unexpected(fmt::format("{} is not valid UTF-8", what));
    };
    for (const auto& [id, model] : models) {
        // Quoted before everything else because the messages below name the model by this text, in
        // which control characters are already escaped.
        const auto id_text = quoted(id, "a model id");
        if (!id_text) {
            return std::unexpected(id_text.error());
        }
        const auto name = quoted(model.display_name, fmt::format("display_name of {}", *id_text));
        if (!name) {
            return std::unexpected(name.error());
        }
        // A YAML reader takes an implicit key of at most 1024 characters; a longer id is
        // written as an explicit key ("? id" and ":" on lines of their own), which has no limit.
        if (id_text->size() > kMaxImplicitKey) {
            // The length compared is in bytes and includes quotes and escapes. It is never below
            // the number of characters, so the choice can only err towards this longer form, which
            // reads back as the same id.
            out += fmt::format("  ? {}\n  :\n", *id_text);
        } else {
            out += fmt::format("  {}:\n", *id_text);
        }
        // The tier is written without quotes. For a saved file to load again, to_string has to
        // give a word that parse_model_tier accepts.
        out += fmt::format("    display_name: {}\n    tier: {}\n", *name, to_string(model.tier));
        if (model.capabilities.empty()) {
            out += "    capabilities: []\n";
        } else {
            out += "    capabilities:\n";
            for (const auto& capability : model.capabilities) {
                const auto text = quoted(capability, fmt::format("a capability of {}", *id_text));
                if (!text) {
                    return std::unexpected(text.error());
                }
                out += fmt::format("      - {}\n", *text);
            }
        }
        out += fmt::format("    context_window: {}\n", model.context_window);
        if (model.backends.empty()) {
            out += "    backends: []\n";
            // Backends are the last field of a model, so nothing else is left to write here. A
            // field added after them would be left out for models without backends.
            continue;
        }
        out += "    backends:\n";
        for (const auto& backend : model.backends) {
            const auto provider =
                quoted(backend.provider, fmt::format("a provider of {}", *id_text));
            const auto model_id =
                quoted(backend.model_id, fmt::format("a model_id of {}", *id_text));
            // Both texts are converted before the check; if both are bad, the provider is the one
            // reported.
            if (!provider || !model_id) {
                return std::unexpected(!provider ? provider.error() : model_id.error());
            }
            out += fmt::format(
                "      - provider: {}\n        model_id: {}\n        priority: {}\n"
                "        input_cost: {}\n        output_cost: {}\n",
                *provider, *model_id, backend.priority, format_float(backend.input_cost),
                format_float(backend.output_cost));
        }
    }
    return out;
}

// Reads, checks and parses the file, wrapping an error from any of these steps in a line that
// names the step and the path. The log line is written only after success.
std::expected<ModelsConfig, ContextError> load_models_config(const std::filesystem::path& path) {
    const auto context = [&](std::string_view what) {
        return fmt::format("Failed to {} config file: {}", what, path.string());
    };
    const auto text = config::read_file(path);
    if (!text) {
        return std::unexpected(ContextError::from_system(text.error()).wrap(context("read")));
    }
    // Has to come before parsing: scalar_text takes stray 0x85 and 0xA0 bytes for decoded escapes,
    // which holds only if the file itself has no such bytes.
    if (!config::is_valid_utf8(*text)) {
        return std::unexpected(
            ContextError("stream did not contain valid UTF-8").wrap(context("read")));
    }
    auto parsed = parse_models_yaml(*text);
    if (!parsed) {
        return std::unexpected(ContextError(std::move(parsed.error())).wrap(context("parse")));
    }
    TREVALO_LOG_INFO(kLogTarget, "Loaded {} models from {}", parsed->models.size(), path.string());
    // Only the value is moved out, because the error types of the two results differ: a plain
    // string there, a ContextError here.
    return std::move(*parsed);
}

// The file is rebuilt from the records alone, so comments and unknown fields of an existing file
// do not survive a load followed by a save.
std::expected<void, ContextError> save_models_config(const std::filesystem::path& path,
                                                     const ModelMap& models) {
    // Serializing first means that a text that cannot be written is reported while the file on
    // disk is still untouched.
    const auto text = emit_models_yaml(models);
    if (!text) {
        return std::unexpected(
            ContextError(text.error()).wrap("Failed to serialize models config to YAML"));
    }
    // Parent directories are not requested, so the target directory has to exist already.
    // KeepExisting asks for the mode of a file that is already there to be kept.
    const auto written = config::write_file_atomically(
        path, *text, {.mode = config::FileModePolicy::KeepExisting, .create_parent_dirs = false});
    if (!written) {
        return std::unexpected(
            ContextError::from_system(written.error().code)
                .wrap(fmt::format("Failed to write models config to: {}", path.string())));
    }
    TREVALO_LOG_INFO(kLogTarget, "Saved {} models to {}", models.size(), path.string());
    return {};
}

// Passes on the `models` member alone; anything else a ModelsConfig might come to hold would also
// need a place in emit_models_yaml to be saved.
std::expected<void, ContextError> save_models_config(const std::filesystem::path& path,
                                                     const ModelsConfig& config) {
    return save_models_config(path, config.models);
}

}  // namespace trevalo::registry

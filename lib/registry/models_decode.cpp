// Reading the models file's text into its records.

#include "registry/loader.hpp"
#include "registry/yaml_document.hpp"
#include "registry/yaml_record.hpp"

#include <fmt/format.h>
#include <yaml-cpp/exceptions.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace trevalo::registry {
namespace {

// Any scalar but null is taken as its text: a model id or a display name may well look like a
// number.
std::expected<std::string, DecodeError> read_string(const Value& value) {
    // Numbers and booleans pass, since only null, mappings and sequences are refused; the kind is
    // tested first so that scalar_text is asked only about a scalar.
    if (value.kind == NodeKind::Null || value.kind == NodeKind::Mapping ||
        value.kind == NodeKind::Sequence) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return scalar_text(value.node);
}

std::expected<std::vector<std::string>, DecodeError> read_strings(const Value& value) {
    // Each item goes through read_string, so a number in the list is kept as text, while a null or
    // nested item is refused.
    return read_sequence<std::string>(value, "a sequence of strings", read_string);
}

std::expected<ModelTier, DecodeError> read_tier(const Value& value) {
    // Only the shape is tested here. Another scalar goes on to the word match, so `tier: 1` is
    // reported as an unknown variant rather than as a wrong type.
    if (value.kind == NodeKind::Mapping || value.kind == NodeKind::Sequence) {
        return std::unexpected(invalid_type(value, "`premium` or `regular`"));
    }
    const auto tier = parse_model_tier(value.node.Scalar());
    // The match is exact, letter case included: `premium` is taken and `Premium` ends here.
    if (!tier) {
        return std::unexpected(
            error_at(value.node, value.path,
                     fmt::format("unknown variant `{}`, expected `premium` or `regular`",
                                 value.node.Scalar())));
    }
    return *tier;
}

std::expected<std::uint32_t, DecodeError> read_u32(const Value& value) {
    constexpr std::string_view kExpected = "an unsigned 32-bit integer";
    // A fractional number such as 2.5 is not of kind Int and is refused as a wrong type, before
    // its digits are parsed.
    if (value.kind != NodeKind::Int) return std::unexpected(invalid_type(value, kExpected));
    const auto integer = parse_integer(value.node.Scalar());
    // Overflow of the parse itself is tested beside the 32-bit limit, since a number too large to
    // parse has no magnitude worth comparing. 4294967295 passes and 4294967296 does not; -1 is
    // refused, but -0 counts as 0.
    if (integer.overflow || (integer.negative && integer.magnitude != 0) ||
        integer.magnitude > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(error_at(value.node, value.path,
                                        fmt::format("invalid value: integer `{}`, expected {}",
                                                    value.node.Scalar(), kExpected)));
    }
    // The range test above makes this narrowing lossless.
    return static_cast<std::uint32_t>(integer.magnitude);
}

std::expected<double, DecodeError> read_f64(const Value& value) {
    // Integers count too, so a cost may be written `10` as well as `10.0`. No range is checked
    // here; model_cost in the registry copes with sums that are not numbers.
    if (value.kind != NodeKind::Int && value.kind != NodeKind::Float) {
        return std::unexpected(invalid_type(value, "a number"));
    }
    return parse_float(value.node.Scalar());
}

std::expected<Backend, DecodeError> read_backend(const Value& value) {
    // Built on the first call and reused for each later backend; initialization of a
    // function-local static is thread-safe. An entry ties a key to the field it fills and the
    // reader that converts it.
    static const auto kTable =
        record("a backend mapping", required("provider", &Backend::provider, read_string),
               required("model_id", &Backend::model_id, read_string),
               required("priority", &Backend::priority, read_u32),
               required("input_cost", &Backend::input_cost, read_f64),
               required("output_cost", &Backend::output_cost, read_f64));
    return read_record(value, kTable);
}

std::expected<std::vector<Backend>, DecodeError> read_backends(const Value& value) {
    return read_sequence<Backend>(value, "a sequence of backends", read_backend);
}

std::expected<ModelConfig, DecodeError> read_model(const Value& value) {
    // The last argument of an entry is the value used when the key is missing: regular tier, no
    // capabilities, a window of 0. A model without backends is therefore still read, but
    // Registry::from_config finds no provider instance for it and leaves it inactive.
    static const auto kTable =
        record("a model mapping", required("display_name", &ModelConfig::display_name, read_string),
               optional("tier", &ModelConfig::tier, read_tier, ModelTier::Regular),
               optional("capabilities", &ModelConfig::capabilities, read_strings, {}),
               optional("context_window", &ModelConfig::context_window, read_u32, 0),
               null_allowed("backends", &ModelConfig::backends, read_backends, {}));
    return read_record(value, kTable);
}

// Models by id; a later entry of an id replaces the earlier one.
std::expected<ModelMap, DecodeError> read_models(const Value& value) {
    if (value.kind != NodeKind::Mapping) return std::unexpected(invalid_type(value, "a mapping"));
    ModelMap models;
    for (const auto& entry : value.node) {
        // Keys are nodes with a kind of their own, and finding it can fail. Null, mappings and
        // sequences cannot serve as an id, while a key such as 123 is accepted and becomes text.
        const auto key_kind = kind_at(entry.first, value.path);
        if (!key_kind) return std::unexpected(key_kind.error());
        if (*key_kind == NodeKind::Null || *key_kind == NodeKind::Mapping ||
            *key_kind == NodeKind::Sequence) {
            // There is no id yet to extend the path with, so the error carries the path of the
            // enclosing mapping.
            return std::unexpected(
                invalid_type(Value{entry.first, *key_kind, value.path}, "a model id string"));
        }
        std::string id = scalar_text(entry.first);
        // The id joins the path before the model is read, so an error deep inside a backend still
        // names its model. It is moved into the map only afterwards.
        auto model = read_node(entry.second, key_path(value.path, id), read_model);
        // The first bad model ends the whole read, and those already collected are dropped. This
        // holds for an entry that a later one of the same id would have replaced.
        if (!model) return std::unexpected(std::move(model.error()));
        // insert_or_assign lets the later entry win; emplace would keep the earlier one.
        models.insert_or_assign(std::move(id), std::move(*model));
    }
    return models;
}

std::expected<ModelsConfig, DecodeError> read_root(const Value& value) {
    static const auto kTable =
        record("a mapping", null_allowed("models", &ModelsConfig::models, read_models, {}));
    return read_record(value, kTable);
}

}  // namespace

std::expected<ModelsConfig, std::string> parse_models_yaml(std::string_view text) {
    try {
        // Failures arrive in two ways: as returned errors from the steps below, and as exceptions
        // from the YAML library. Both end up as the error string, so callers need no try block for
        // them.
        const auto root = load_single_document(text);
        if (!root) return std::unexpected(root.error());
        auto config = read_node(*root, "", read_root);
        if (!config) return std::unexpected(config.error().message());
        return std::move(*config);
    } catch (const YAML::Exception& e) {
        // YAML::Exception derives from std::exception, so its handler has to stand first. The bare
        // msg is used because what() already has a position worked into its text.
        if (e.mark.is_null()) return std::unexpected(e.msg);
        return std::unexpected(
            fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace trevalo::registry

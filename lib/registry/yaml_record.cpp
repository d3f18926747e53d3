/*
 * Builds the errors and key paths that the header's record templates report, and resolves a node's
 * kind before a reader is called. Paths grow downwards from an empty root: `models`, `models.m`,
 * `models.m.backends`, then `models.m.backends[0]`. Marks stay zero-based in DecodeError and gain
 * their 1 only in message().
 */
#include "registry/yaml_record.hpp"

#include <fmt/format.h>

namespace trevalo::registry {

std::string DecodeError::message() const {
    std::string text = path.empty() ? problem : fmt::format("{}: {}", path, problem);
    if (!mark.is_null()) {
        text += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    }
    return text;
}

DecodeError error_at(const YAML::Node& node, const std::string& path, std::string problem) {
    return {.path = path, .problem = std::move(problem), .mark = node.Mark()};
}

DecodeError invalid_type(const Value& value, std::string_view expected) {
    return error_at(
        value.node, value.path,
        fmt::format("invalid type: {}, expected {}", describe(value.kind, value.node), expected));
}

std::string key_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string item_path(const std::string& path, std::size_t i) {
    return fmt::format("{}[{}]", path, i);
}

std::expected<NodeKind, DecodeError> kind_at(const YAML::Node& node, const std::string& path) {
    auto kind = resolve_kind(node);
    if (!kind) return std::unexpected(error_at(node, path, std::move(kind.error())));
    return *kind;
}

std::optional<std::string> field_name(const YAML::Node& key) {
    // Tests yaml-cpp's node type, not the resolved kind, so a plain key `12` can match a field by
    // its text, while `~` arrives as a Null node and is passed over.
    if (key.Type() != YAML::NodeType::Scalar) return std::nullopt;
    return key.Scalar();
}

}  // namespace trevalo::registry

#pragma once

// Decoding records of the models file from YAML nodes. A record only declares its fields, in
// order, and gets its reading from the shared rules:
//
//     static const auto table = record("a model mapping",
//         required("display_name", &ModelConfig::display_name, read_string),
//         optional("tier", &ModelConfig::tier, read_tier, ModelTier::Regular), ...);
//     auto model = read_record(value, table);
//
// Reading a record: from a mapping, keys are matched exactly against the raw text of scalar
// keys; other keys are skipped without looking at their values; a field's key given twice is
// "duplicate field `k`" at the second key; at the end the first missing required field in
// declared order is "missing field `k`" at the record. A null record reads as an empty mapping;
// any other kind is "invalid type: ..., expected {the table's word}". Every error names the key
// path of the value it is about ("models.m.backends[0].priority") and its position.

#include <yaml-cpp/yaml.h>

#include <bitset>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "registry/yaml_scalar.hpp"

namespace trevalo::registry {

struct DecodeError {
    std::string path;  // of the value; empty at the root
    std::string problem;
    YAML::Mark mark;  // null when yaml-cpp knows no position

    // "{path}: {problem} at line {l} column {c}", each part left out when it is empty.
    std::string message() const;
};

// A node being decoded, its kind resolved.
struct Value {
    const YAML::Node& node;
    NodeKind kind;
    const std::string& path;
};

DecodeError error_at(const YAML::Node& node, const std::string& path, std::string problem);
// "invalid type: {described value}, expected {expected}".
DecodeError invalid_type(const Value& value, std::string_view expected);

// The key paths of a mapping's entry and of a sequence's item.
std::string key_path(const std::string& path, std::string_view key);
std::string item_path(const std::string& path, std::size_t i);

// How one kind of value is read. The reader sees null only for a required field.
template <class M>
using Read = std::expected<M, DecodeError> (*)(const Value&);

// The node's kind; a bad tag is an error at the node.
std::expected<NodeKind, DecodeError> kind_at(const YAML::Node& node, const std::string& path);

// Resolves the node's kind and reads it.
template <class M>
std::expected<M, DecodeError> read_node(const YAML::Node& node, const std::string& path,
                                        Read<M> read) {
    const auto kind = kind_at(node, path);
    if (!kind) return std::unexpected(kind.error());
    return read(Value{node, *kind, path});
}

// A sequence, each item read by `read_item`; any other kind is refused as not `expected`.
template <class M>
std::expected<std::vector<M>, DecodeError> read_sequence(const Value& value,
                                                         std::string_view expected,
                                                         std::type_identity_t<Read<M>> read_item) {
    if (value.kind != NodeKind::Sequence) return std::unexpected(invalid_type(value, expected));
    std::vector<M> items;
    for (std::size_t i = 0; i < value.node.size(); ++i) {
        auto item = read_node(value.node[i], item_path(value.path, i), read_item);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}

enum class Presence {
    Required,     // the key must be given, and null is refused like any other wrong kind
    NullAllowed,  // the key must be given, but a null value stands for the default
    Optional,     // a missing key or a null value stands for the default
};

// One entry of a record's table: the key, the member it goes to, how its value is read, whether
// it must be given, and the value that stands in for it.
template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Read<M> read;
    Presence presence;
    M fallback{};
};

template <class T, class M>
Field<T, M> required(std::string_view key, M T::*member, std::type_identity_t<Read<M>> read) {
    return {key, member, read, Presence::Required};
}
template <class T, class M>
Field<T, M> null_allowed(std::string_view key, M T::*member, std::type_identity_t<Read<M>> read,
                         std::type_identity_t<M> fallback) {
    return {key, member, read, Presence::NullAllowed, std::move(fallback)};
}
template <class T, class M>
Field<T, M> optional(std::string_view key, M T::*member, std::type_identity_t<Read<M>> read,
                     std::type_identity_t<M> fallback) {
    return {key, member, read, Presence::Optional, std::move(fallback)};
}

template <class T, class... M>
struct RecordTable {
    std::string_view expected;  // what a value of another kind is told it should be
    std::tuple<Field<T, M>...> fields;
};

template <class T, class... M>
RecordTable<T, M...> record(std::string_view expected, Field<T, M>... fields) {
    return {expected, {std::move(fields)...}};
}

// The text of a key that can name a field: a scalar that is not null.
std::optional<std::string> field_name(const YAML::Node& key);

template <class Fields, class Visit, std::size_t... I>
bool any_field(const Fields& fields, Visit& visit, std::index_sequence<I...>) {
    return (visit(std::get<I>(fields), I) || ...);
}

// Calls `visit(field, i)` on the fields in declared order until one returns true.
template <class Fields, class Visit>
bool any_field(const Fields& fields, Visit&& visit) {
    return any_field(fields, visit, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class T, class M>
std::expected<void, DecodeError> read_field(const Field<T, M>& field, const YAML::Node& node,
                                            const std::string& path, T& out) {
    const auto kind = kind_at(node, path);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == NodeKind::Null && field.presence != Presence::Required) {
        out.*field.member = field.fallback;
        return {};
    }
    auto value = field.read(Value{node, *kind, path});
    if (!value) return std::unexpected(std::move(value.error()));
    out.*field.member = std::move(*value);
    return {};
}

template <class T, class... M>
std::expected<T, DecodeError> read_record(const Value& value, const RecordTable<T, M...>& table) {
    if (value.kind != NodeKind::Mapping && value.kind != NodeKind::Null) {
        return std::unexpected(invalid_type(value, table.expected));
    }
    T out{};
    std::bitset<sizeof...(M)> seen;
    std::optional<DecodeError> failure;
    if (value.kind == NodeKind::Mapping) {
        for (const auto& entry : value.node) {
            const auto name = field_name(entry.first);
            if (!name) continue;
            any_field(table.fields, [&](const auto& field, std::size_t i) {
                if (field.key != *name) return false;
                if (seen[i]) {
                    failure = error_at(entry.first, value.path,
                                       "duplicate field `" + std::string(field.key) + "`");
                    return true;
                }
                seen[i] = true;
                auto read = read_field(field, entry.second, key_path(value.path, field.key), out);
                if (!read) failure = std::move(read.error());
                return true;
            });
            if (failure) return std::unexpected(std::move(*failure));
        }
    }
    any_field(table.fields, [&](const auto& field, std::size_t i) {
        if (seen[i]) return false;
        if (field.presence == Presence::Optional) {
            out.*field.member = field.fallback;
            return false;
        }
        failure =
            error_at(value.node, value.path, "missing field `" + std::string(field.key) + "`");
        return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace trevalo::registry

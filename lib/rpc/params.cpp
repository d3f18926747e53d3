/*
 * Reads parameters through a single lookup: the typed readers call get, check the JSON type of
 * what it found and only then convert. That order matters because nlohmann's conversions throw on
 * a wrong type, whereas here a mismatch becomes an empty optional.
 */
#include "rpc/params.hpp"

#include <limits>

namespace trevalo::rpc {

const nlohmann::json* Params::get(std::string_view name) const {
    // get_ref to the object type throws for any other value, so an array or null must leave here.
    if (!params_.is_object()) return nullptr;
    const auto& members = params_.get_ref<const nlohmann::json::object_t&>();
    const auto found = members.find(name);
    return found == members.end() ? nullptr : &found->second;
}

std::optional<std::string> Params::text(std::string_view name) const {
    const nlohmann::json* value = get(name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get_ref<const std::string&>();
}

std::optional<double> Params::number(std::string_view name) const {
    const nlohmann::json* value = get(name);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    // Integers are accepted too and converted; beyond 2^53 a double can no longer hold each of
    // them exactly.
    return value->get<double>();
}

std::optional<std::uint64_t> Params::count(std::string_view name) const {
    const nlohmann::json* value = get(name);
    // The reader keeps integers without fraction or exponent as unsigned when they are not
    // negative; everything else is a signed integer or a double.
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<std::uint32_t> Params::count_u32(std::string_view name) const {
    const auto value = count(name);
    // 4294967295 is the largest value returned; 4294967296 would become 0 in the cast.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<bool> Params::boolean(std::string_view name) const {
    const nlohmann::json* value = get(name);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::string quoted_list(std::span<const std::string_view> names) {
    std::string out = "[";
    for (const std::string_view name : names) {
        // Only the opening bracket precedes the first name, so a longer string means a comma is
        // due. No names give "[]".
        if (out.size() > 1) out += ", ";
        out += '"';
        out += name;
        out += '"';
    }
    return out + "]";
}

}  // namespace trevalo::rpc

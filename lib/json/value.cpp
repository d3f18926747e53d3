/*
 * Converts between JSON text and nlohmann::json trees. read() pulls tokens from the Reader and
 * calls itself for each element or member, while write() walks a tree the same way and feeds the
 * Writer. When a nested read fails, each enclosing level adds its index or key to the error as it
 * returns, so the error gathers its path from the inside out. parse() and to_text() apply the
 * codec to whole documents.
 */
#include "json/value.hpp"

#include <cmath>

namespace trevalo::json {

Status Codec<nlohmann::json>::read(Reader& reader, nlohmann::json& out) {
    // Recursion is bounded by the reader's depth limit (127 levels).
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    switch (token->kind) {
        case Kind::Null:
            out = nullptr;
            return {};
        case Kind::Boolean:
            out = token->boolean;
            return {};
        case Kind::String:
            out = std::string(token->string);
            return {};
        case Kind::Number:
            switch (token->number.type) {
                case Number::Type::Unsigned:
                    // The C++ type assigned selects the stored number type: 5 is held as unsigned,
                    // -5 as signed and 5.0 as a double.
                    out = token->number.u;
                    break;
                case Number::Type::Signed:
                    out = token->number.i;
                    break;
                case Number::Type::Float:
                    out = token->number.f;
                    break;
            }
            return {};
        case Kind::Array: {
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            while (true) {
                auto more = reader.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // The element is appended as null and then filled in place. If the second element
                // of an array fails, size() is already 2, so index 1 is added to the error.
                if (auto status = read(reader, items.emplace_back()); !status) {
                    status.error().prepend_index(items.size() - 1);
                    return status;
                }
            }
        }
        case Kind::Object: {
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            while (true) {
                auto key = reader.next_key();
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return {};
                // Copied before the value is read, because the key may view the reader's scratch
                // buffer.
                std::string name(**key);
                nlohmann::json value;
                if (auto status = read(reader, value); !status) {
                    status.error().prepend_key(name);
                    return status;
                }
                // insert_or_assign() makes the last duplicate win: {"a":1,"a":2} holds 2, where a
                // plain insert would keep 1. A failed value never reaches the map.
                members.insert_or_assign(std::move(name), std::move(value));
            }
        }
    }
    return {};
}

void Codec<nlohmann::json>::write(Writer& writer, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
        // Binary and discarded values have no JSON form, so null keeps the surrounding text valid.
        case Type::binary:
            writer.null();
            return;
        case Type::boolean:
            writer.boolean(value.get<bool>());
            return;
        case Type::number_integer:
            writer.signed_integer(value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            writer.unsigned_integer(value.get<std::uint64_t>());
            return;
        case Type::number_float:
            writer.f64(value.get<double>());
            return;
        case Type::string:
            // Borrows the stored string instead of copying it, as the container cases do with
            // their contents.
            writer.string(value.get_ref<const std::string&>());
            return;
        case Type::array:
            writer.begin_array();
            for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
                write(writer, item);
            }
            writer.end_array();
            return;
        case Type::object:
            writer.begin_object();
            for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
                writer.key(key);
                write(writer, item);
            }
            writer.end_object();
            return;
    }
}

std::expected<nlohmann::json, Error> parse(std::string_view input) {
    return decode<nlohmann::json>(input);
}

std::string to_text(const nlohmann::json& value) {
    return encode(value);
}

nlohmann::json number_or_null(double value) {
    // NaN and both infinities become null here; a default-constructed nlohmann::json is null.
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
}

}  // namespace trevalo::json

#pragma once

// Held JSON values: nlohmann::json built by our reader (never by nlohmann's parser) and written
// by our writer (never by dump(), which throws on invalid UTF-8). Objects keep their members in
// ascending key order (nlohmann's std::map); a key repeated in one object keeps its last value.
// Integers that fit are held as u64/i64, other numbers as doubles.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"

namespace trevalo::json {

template <>
struct Codec<nlohmann::json> {
    static Status read(Reader& reader, nlohmann::json& out);
    static void write(Writer& writer, const nlohmann::json& value);
};

// A whole document as a held value.
std::expected<nlohmann::json, Error> parse(std::string_view input);

// A held number, or null when `value` is not finite (JSON has no such numbers).
nlohmann::json number_or_null(double value);

// Compact text of a held value. Binary values (never produced by the reader) are written as null.
std::string to_text(const nlohmann::json& value);

// Decodes a record from an already parsed value by writing it out and reading it back, so the
// same rules and messages apply. Positions refer to that compact text and mean nothing to the
// caller; use Error::message.
template <class T>
std::expected<T, Error> decode_value(const nlohmann::json& value) {
    return decode<T>(to_text(value));
}

}  // namespace trevalo::json

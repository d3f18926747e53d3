/*
 * Turns tokens pulled from the reader into C++ scalars, and words the errors of the record rules.
 * The codec templates call in here with the range and type name of their target. Each scalar read
 * checks the token's kind first, then any range, and assigns `out` only on success, so a failed
 * read leaves the caller's value as it was. Errors leave here without a path; the enclosing
 * containers and records prepend it.
 */
#include "json/codec.hpp"

#include <fmt/format.h>

namespace trevalo::json {

namespace {

// Reads a token that must be a number for a target named `name`.
std::expected<Token, Error> read_number(Reader& reader, std::string_view name) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind != Kind::Number) return std::unexpected(reader.invalid_type(*token, name));
    return token;
}

// Reads a number token that must be an integer: a float is of the wrong type.
std::expected<Token, Error> read_integer(Reader& reader, std::string_view name) {
    // A number the reader classed as Float is refused by its type whatever its value, so nothing
    // is rounded into an integer.
    auto token = read_number(reader, name);
    if (token && token->number.type == Number::Type::Float) {
        return std::unexpected(reader.invalid_type(*token, name));
    }
    return token;
}

// Expects a number that is not a Float, which read_integer() has already ruled out. For 300 read
// as u8 the text is "invalid value: integer `300`, expected u8".
Error invalid_integer(const Reader& reader, const Number& number, std::string_view name) {
    std::string found = number.type == Number::Type::Signed ? fmt::format("{}", number.i)
                                                            : fmt::format("{}", number.u);
    return reader.error(ErrorKind::Data,
                        fmt::format("invalid value: integer `{}`, expected {}", found, name));
}

// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
double as_double(const Number& number) {
    switch (number.type) {
        case Number::Type::Unsigned:
            return static_cast<double>(number.u);
        case Number::Type::Signed:
            return static_cast<double>(number.i);
        case Number::Type::Float:
            break;
    }
    return number.f;
}

}  // namespace

Status read_string(Reader& reader, std::string& out) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind != Kind::String) {
        return std::unexpected(reader.invalid_type(*token, "a string"));
    }
    // Copies the text, so `out` does not depend on the reader's scratch buffer.
    out.assign(token->string);
    return {};
}

Status read_bool(Reader& reader, bool& out) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind != Kind::Boolean) {
        return std::unexpected(reader.invalid_type(*token, "a boolean"));
    }
    out = token->boolean;
    return {};
}

Status read_unsigned(Reader& reader, std::uint64_t max, std::string_view name, std::uint64_t& out) {
    // Fast path without a token. When it yields nothing, the number must still be unread, because
    // read_integer() then takes it from the start and words any error.
    if (const auto plain = reader.take_plain_unsigned(max)) {
        out = *plain;
        return {};
    }
    auto token = read_integer(reader, name);
    if (!token) return std::unexpected(std::move(token.error()));
    const Number& number = token->number;
    // The type is tested first because `u` holds the value only for an Unsigned number. With a max
    // of 255, 255 passes and 256 is refused.
    if (number.type == Number::Type::Signed || number.u > max) {
        return std::unexpected(invalid_integer(reader, number, name));
    }
    out = number.u;
    return {};
}

Status read_signed(Reader& reader, std::int64_t min, std::int64_t max, std::string_view name,
                   std::int64_t& out) {
    // A plain value is at least 0, so within range when 0 is.
    if (min <= 0 && max >= 0) {
        // The check that max is not negative also keeps this cast from wrapping to a huge limit.
        if (const auto plain = reader.take_plain_unsigned(static_cast<std::uint64_t>(max))) {
            out = static_cast<std::int64_t>(*plain);
            return {};
        }
    }
    auto token = read_integer(reader, name);
    if (!token) return std::unexpected(std::move(token.error()));
    const Number& number = token->number;
    // Each type is compared in its own domain, so a large unsigned value is never cast to a
    // negative one before the test. For i8, 200 fails against 127, while -128 passes through the
    // signed branch.
    const bool in_range = number.type == Number::Type::Unsigned
                              ? number.u <= static_cast<std::uint64_t>(max)
                              : number.i >= min && number.i <= max;
    if (!in_range) return std::unexpected(invalid_integer(reader, number, name));
    out = number.type == Number::Type::Unsigned ? static_cast<std::int64_t>(number.u) : number.i;
    return {};
}

Status read_f32(Reader& reader, float& out) {
    auto token = read_number(reader, "f32");
    if (!token) return std::unexpected(std::move(token.error()));
    const Number* number = &token->number;
    // Integers convert straight to float; going through double could round twice.
    switch (number->type) {
        // Take 2^60 + 2^36 + 1: just above the midpoint of two floats, it rounds up. A double
        // would drop the 1, leaving a tie that rounds down to 2^60.
        case Number::Type::Unsigned:
            out = static_cast<float>(number->u);
            break;
        case Number::Type::Signed:
            out = static_cast<float>(number->i);
            break;
        case Number::Type::Float:
            out = static_cast<float>(number->f);
            break;
    }
    return {};
}

Status read_f64(Reader& reader, double& out) {
    auto token = read_number(reader, "f64");
    if (!token) return std::unexpected(std::move(token.error()));
    out = as_double(token->number);
    return {};
}

namespace detail {

// Raised before the value is read, so the position is taken from the key.
Error duplicate_field(const Reader& reader, std::string_view key) {
    return reader.error_at_key(ErrorKind::Data, fmt::format("duplicate field `{}`", key));
}

// Raised once the object has been read to its end, since a field may come in any order.
Error missing_field(const Reader& reader, std::string_view key) {
    return reader.error(ErrorKind::Data, fmt::format("missing field `{}`", key));
}

// `length` counts the elements read into fields, without those a caller skipped beforehand. One
// element for two fields gives "invalid length 1, expected struct X with 2 elements".
Error invalid_length(const Reader& reader, std::size_t length, std::string_view name,
                     std::size_t fields) {
    return reader.error(ErrorKind::Data,
                        fmt::format("invalid length {}, expected struct {} with {} element{}",
                                    length, name, fields, fields == 1 ? "" : "s"));
}

Error expected_struct(const Reader& reader, const Token& token, std::string_view name) {
    return reader.invalid_type(token, fmt::format("struct {}", name));
}

}  // namespace detail

}  // namespace trevalo::json

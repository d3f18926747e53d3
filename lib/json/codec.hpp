#pragma once

// Typed decoding and encoding on top of the pull reader and the writer.
//
// A type gets its JSON form from a specialization of Codec<T>, which supplies
//     static Status read(Reader&, T&);          // reads one value into an existing object
//     static void write(Writer&, const T&);
// Scalars, std::string, std::vector and std::optional have codecs here; held JSON values
// (nlohmann::json) in json/value.hpp; enums and unions are built with json/variant.hpp.
//
// A record only declares its fields, in order, and gets its codec from the shared rules:
//
//     template <> struct json::Record<ImageUrl> {
//         static constexpr std::string_view name = "ImageUrl";   // "struct ImageUrl" in errors
//         static constexpr auto fields = std::tuple{
//             json::required("url", &ImageUrl::url),
//             json::optional("detail", &ImageUrl::detail),
//         };
//     };
//
// Reading a record: from an object, keys are matched exactly and other keys skipped with their
// values; a field's key given twice is "duplicate field `k`"; at the end the first missing
// required field in declared order is "missing field `k`"; a missing or null optional field
// stays empty. From an array: one value per field in declared order ("invalid length n,
// expected struct X with N elements" when shorter, "trailing characters" when longer). Any
// other kind: "invalid type: ..., expected struct X". Errors get the path of the field.
// Writing a record: fields in declared order, empty optional fields left out.

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace trevalo::json {

template <class T>
struct Codec;

template <class T>
struct Record;

enum class Presence {
    Required,   // must be in the object; always written
    Optional,   // std::optional member: missing or null leaves it empty; written only when set
    Nullable,   // like Optional, but an empty value is written as null
    Defaulted,  // may be missing (the member keeps its initial value); always written
};

template <class T, class M, Presence P>
struct Field {
    DeclaredKey key;
    M T::*member;
};

template <class T, class M>
consteval Field<T, M, Presence::Required> required(std::string_view key, M T::*member) {
    return {DeclaredKey(key), member};
}
template <class T, class M>
consteval Field<T, std::optional<M>, Presence::Optional> optional(std::string_view key,
                                                                  std::optional<M> T::*member) {
    return {DeclaredKey(key), member};
}
template <class T, class M>
consteval Field<T, std::optional<M>, Presence::Nullable> nullable(std::string_view key,
                                                                  std::optional<M> T::*member) {
    return {DeclaredKey(key), member};
}
template <class T, class M>
consteval Field<T, M, Presence::Defaulted> defaulted(std::string_view key, M T::*member) {
    return {DeclaredKey(key), member};
}

template <class T>
concept Described = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields;
};

template <class T>
Status read(Reader& reader, T& out) {
    return Codec<T>::read(reader, out);
}

template <class T>
void write(Writer& writer, const T& value) {
    Codec<T>::write(writer, value);
}

// Reads a whole document: one value, then only white space.
template <class T>
std::expected<T, Error> decode(std::string_view input) {
    Reader reader(input);
    T value{};
    if (auto status = Codec<T>::read(reader, value); !status) {
        return std::unexpected(std::move(status.error()));
    }
    if (auto status = reader.finish(); !status) return std::unexpected(std::move(status.error()));
    return value;
}

// Replies and stream events are a few hundred bytes: one allocation of this size instead of
// one at every doubling from the empty string's.
inline constexpr std::size_t kEncodeReserve = 512;

template <class T>
std::string encode(const T& value) {
    std::string out;
    out.reserve(kEncodeReserve);
    Writer writer(out);
    Codec<T>::write(writer, value);
    return out;
}

// The same text, written into a buffer reserved for about `expected_size` bytes, so that a large
// document is not copied again at every doubling of its buffer.
template <class T>
std::string encode(const T& value, std::size_t expected_size) {
    std::string out;
    out.reserve(expected_size);
    Writer writer(out);
    Codec<T>::write(writer, value);
    return out;
}

// ---- scalar codecs (json/codec.cpp) ----

Status read_string(Reader& reader, std::string& out);
Status read_bool(Reader& reader, bool& out);
Status read_unsigned(Reader& reader, std::uint64_t max, std::string_view name, std::uint64_t& out);
Status read_signed(Reader& reader, std::int64_t min, std::int64_t max, std::string_view name,
                   std::int64_t& out);
Status read_f32(Reader& reader, float& out);
Status read_f64(Reader& reader, double& out);

template <>
struct Codec<std::string> {
    static Status read(Reader& reader, std::string& out) { return read_string(reader, out); }
    static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

// Written only: a view read from a document would outlive the text it points into. For records
// that are made to be encoded at once, from texts that outlive them.
template <>
struct Codec<std::string_view> {
    static void write(Writer& writer, std::string_view value) { writer.string(value); }
};

template <>
struct Codec<bool> {
    static Status read(Reader& reader, bool& out) { return read_bool(reader, out); }
    static void write(Writer& writer, bool value) { writer.boolean(value); }
};

// Fixed-width integers; values out of range are "invalid value: integer `n`, expected u32".
template <class I>
requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, char>)struct Codec<I> {
    static constexpr std::string_view name() {
        constexpr bool kIsSigned = std::is_signed_v<I>;
        switch (sizeof(I)) {
            case 1:
                return kIsSigned ? "i8" : "u8";
            case 2:
                return kIsSigned ? "i16" : "u16";
            case 4:
                return kIsSigned ? "i32" : "u32";
            default:
                return kIsSigned ? "i64" : "u64";
        }
    }
    static Status read(Reader& reader, I& out) {
        if constexpr (std::is_signed_v<I>) {
            std::int64_t value = 0;
            auto status = read_signed(reader, std::numeric_limits<I>::min(),
                                      std::numeric_limits<I>::max(), name(), value);
            if (status) out = static_cast<I>(value);
            return status;
        } else {
            std::uint64_t value = 0;
            auto status = read_unsigned(reader, std::numeric_limits<I>::max(), name(), value);
            if (status) out = static_cast<I>(value);
            return status;
        }
    }
    static void write(Writer& writer, I value) {
        if constexpr (std::is_signed_v<I>) {
            writer.signed_integer(value);
        } else {
            writer.unsigned_integer(value);
        }
    }
};

// Any JSON number, rounded to single precision.
template <>
struct Codec<float> {
    static Status read(Reader& reader, float& out) { return read_f32(reader, out); }
    static void write(Writer& writer, float value) { writer.f32(value); }
};

template <>
struct Codec<double> {
    static Status read(Reader& reader, double& out) { return read_f64(reader, out); }
    static void write(Writer& writer, double value) { writer.f64(value); }
};

// ---- containers ----

// null reads as empty; an empty value is written as null.
template <class U>
struct Codec<std::optional<U>> {
    static Status read(Reader& reader, std::optional<U>& out) {
        auto kind = reader.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Null) {
            out.reset();
            auto token = reader.next();
            if (!token) return std::unexpected(std::move(token.error()));
            return {};
        }
        return Codec<U>::read(reader, out.emplace());
    }
    static void write(Writer& writer, const std::optional<U>& value) {
        if (value) {
            Codec<U>::write(writer, *value);
        } else {
            writer.null();
        }
    }
};

template <class U>
struct Codec<std::vector<U>> {
    static Status read(Reader& reader, std::vector<U>& out) {
        auto token = reader.next();
        if (!token) return std::unexpected(std::move(token.error()));
        if (token->kind != Kind::Array) {
            return std::unexpected(reader.invalid_type(*token, "a sequence"));
        }
        out.clear();
        while (true) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (auto status = Codec<U>::read(reader, out.emplace_back()); !status) {
                status.error().prepend_index(out.size() - 1);
                return status;
            }
        }
    }
    static void write(Writer& writer, const std::vector<U>& values) {
        writer.begin_array();
        for (const auto& value : values) Codec<U>::write(writer, value);
        writer.end_array();
    }
};

// ---- records ----

namespace detail {

// Error texts of the record rules (json/codec.cpp), kept out of the templates.
Error duplicate_field(const Reader& reader, std::string_view key);
Error missing_field(const Reader& reader, std::string_view key);
Error invalid_length(const Reader& reader, std::size_t length, std::string_view name,
                     std::size_t fields);
Error expected_struct(const Reader& reader, const Token& token, std::string_view name);

template <class T, class M, Presence P>
Status read_field(Reader& reader, T& out, const Field<T, M, P>& field) {
    return Codec<M>::read(reader, out.*field.member);
}

// Applies the rule for a field the object did not hold; true when that ends the read.
template <class T, class M, Presence P>
bool field_missing(const Reader& reader, T& out, const Field<T, M, P>& field, Status& status) {
    if constexpr (P == Presence::Required) {
        status = std::unexpected(missing_field(reader, field.key.name()));
        return true;
    } else if constexpr (P == Presence::Optional || P == Presence::Nullable) {
        (out.*field.member).reset();
    }
    return false;
}

template <class T, class M, Presence P>
void write_field(Writer& writer, const T& value, const Field<T, M, P>& field) {
    const M& member = value.*field.member;
    if constexpr (P == Presence::Optional) {
        if (!member) return;
    }
    writer.declared_key(field.key);
    Codec<M>::write(writer, member);
}

template <class Fields>
std::size_t find_field(const Fields& fields, std::string_view key) {
    return std::apply(
        [&](const auto&... field) {
            std::size_t index = 0;
            static_cast<void>(((field.key.name() == key || (++index, false)) || ...));
            return index;
        },
        fields);
}

// Reads the value of the field at a run-time index; a failure gets the field's declared key
// (the key read may sit in the reader's scratch buffer, which reading the value reuses). Each
// step returns the read's own result, so that no status is moved on success.
template <std::size_t I = 0, class T, class Fields>
Status read_field_at(Reader& reader, T& out, const Fields& fields, std::size_t index) {
    if constexpr (I + 1 < std::tuple_size_v<Fields>) {
        if (index != I) return read_field_at<I + 1>(reader, out, fields, index);
    }
    const auto& field = std::get<I>(fields);
    Status status = read_field(reader, out, field);
    if (!status) status.error().prepend_key(field.key.name());
    return status;
}

template <class T, class Fields>
Status read_record_object(Reader& reader, T& out, const Fields& fields) {
    constexpr std::size_t kCount = std::tuple_size_v<Fields>;
    std::bitset<kCount> seen;
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string_view name = **key;
        const std::size_t index = find_field(fields, name);
        if (index == kCount) {
            // The key may sit in the reader's scratch buffer, which skipping reuses.
            std::string owned;
            if (!reader.is_stable(name)) name = owned = std::string(name);
            if (auto status = reader.skip(); !status) {
                status.error().prepend_key(name);
                return status;
            }
            continue;
        }
        if (seen[index]) return std::unexpected(duplicate_field(reader, name));
        seen[index] = true;
        if (auto status = read_field_at(reader, out, fields, index); !status) return status;
    }
    Status status;
    auto check_missing = [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>(
            ((!seen[I] && field_missing(reader, out, std::get<I>(fields), status)) || ...));
    };
    check_missing(std::make_index_sequence<kCount>{});
    return status;
}

// The array form, from just after the opening bracket (or after `skipped` leading elements
// that a caller consumed, such as a tag) through the closing bracket.
template <class T, class Fields>
Status read_record_elements(Reader& reader, T& out, std::string_view name, const Fields& fields,
                            std::size_t skipped) {
    constexpr std::size_t kCount = std::tuple_size_v<Fields>;
    Status status;
    std::size_t done = 0;
    auto element = [&](const auto& field) {
        auto more = reader.next_element();
        if (!more) {
            status = std::unexpected(std::move(more.error()));
        } else if (!*more) {
            status = std::unexpected(invalid_length(reader, done, name, kCount));
        } else if (auto result = read_field(reader, out, field); !result) {
            result.error().prepend_index(skipped + done);
            status = std::move(result);
        } else {
            ++done;
            return false;
        }
        return true;
    };
    std::apply([&](const auto&... field) { static_cast<void>((element(field) || ...)); }, fields);
    if (!status) return status;
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(reader.error_at_next(ErrorKind::Data, "trailing characters"));
    return {};
}

template <class T, class Fields>
Status read_record(Reader& reader, T& out, std::string_view name, const Fields& fields) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind == Kind::Object) return read_record_object(reader, out, fields);
    if (token->kind == Kind::Array) return read_record_elements(reader, out, name, fields, 0);
    return std::unexpected(expected_struct(reader, *token, name));
}

template <class T, class Fields>
void write_record(Writer& writer, const T& value, const Fields& fields) {
    writer.begin_object();
    std::apply([&](const auto&... field) { (write_field(writer, value, field), ...); }, fields);
    writer.end_object();
}

}  // namespace detail

template <Described T>
struct Codec<T> {
    static Status read(Reader& reader, T& out) {
        return detail::read_record(reader, out, Record<T>::name, Record<T>::fields);
    }
    static void write(Writer& writer, const T& value) {
        detail::write_record(writer, value, Record<T>::fields);
    }
};

// The rest of a record's array form after `skipped` elements were read by the caller.
template <Described T>
Status read_record_elements(Reader& reader, T& out, std::size_t skipped) {
    return detail::read_record_elements(reader, out, Record<T>::name, Record<T>::fields, skipped);
}

}  // namespace trevalo::json

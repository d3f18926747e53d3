#pragma once

// Decoders for enums and unions, built on the reader like the record rules.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/codec.hpp"

namespace trevalo::json {

// ---- enums of value-less variants ----
//
//     template <> struct json::UnitVariants<Role> {
//         static constexpr std::array<std::string_view, 4> names = {"system", "user", ...};
//     };
//
// names[i] is the JSON text of the enumerator with value i. Read from a string matched exactly
// ("unknown variant `x`, expected one of `a`, `b`"), or from an object with exactly one member
// whose key names a variant and whose value is null; anything else is "expected value".
template <class E>
struct UnitVariants;

Status read_unit_variant(Reader& reader, std::span<const std::string_view> names,
                         std::size_t& index);

template <class E>
requires std::is_enum_v<E> && requires {
    UnitVariants<E>::names;
}
struct Codec<E> {
    static Status read(Reader& reader, E& out) {
        std::size_t index = 0;
        auto status = read_unit_variant(reader, UnitVariants<E>::names, index);
        if (status) out = static_cast<E>(index);
        return status;
    }
    static void write(Writer& writer, E value) {
        writer.string(UnitVariants<E>::names[static_cast<std::size_t>(value)]);
    }
};

// "unknown variant `x`, expected one of `a`, `b`" ("expected `a`" for a single variant).
std::string unknown_variant_message(std::string_view found,
                                    std::span<const std::string_view> names);

// ---- untagged unions ----

// After every attempt failed on well-formed data: skips the value from `start` (a syntax error
// in it wins) and reports "data did not match any variant of untagged enum {name}" after it.
Error untagged_mismatch(Reader& reader, const Reader::Checkpoint& start, std::string_view name);

// Tries each attempt, a callable Status(Reader&) reading one value, from the same start; the
// first that succeeds wins. Causes of failed attempts are not reported. Trying the forms
// straight from the input and skipping only when all fail reads a matching value once.
template <class... Attempt>
Status read_untagged(Reader& reader, std::string_view name, Attempt&&... attempts) {
    const Reader::Checkpoint start = reader.checkpoint();
    Status status;
    bool matched = false;
    auto attempt_one = [&](auto& attempt) {
        reader.restore(start);
        status = attempt(reader);
        matched = status.has_value();
        return matched || status.error().is_syntax();
    };
    static_cast<void>((attempt_one(attempts) || ...));
    if (matched || status.error().is_syntax()) return status;
    return std::unexpected(untagged_mismatch(reader, start, name));
}

// ---- internally tagged unions ----

struct Tag {
    std::size_t index = 0;
    bool array_form = false;
};

// Finds the tag of an internally tagged value: the member `tag_key` of an object, or the first
// element of an array. A tag is a variant's name or its index as a whole number. For an object
// the reader is rewound to its start, so the variant reads the object (the tag is a key it does
// not know); for an array the reader stays after the tag and the variant reads the remaining
// elements (read_record_elements(reader, out, 1)).
std::expected<Tag, Error> read_tag(Reader& reader, std::string_view tag_key,
                                   std::span<const std::string_view> variants,
                                   std::string_view name);

}  // namespace trevalo::json

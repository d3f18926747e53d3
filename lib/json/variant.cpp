/*
 * Turns JSON into the index of a variant in a list of names, for value-less enums and internally
 * tagged unions, and builds the error for an untagged union that matched nothing. The functions
 * pull tokens from one shared Reader, so where each of them leaves it decides what the caller
 * reads next. Failures travel back as Error values, and read_tag adds the key or element index
 * under which a bad tag was met. For an object, read_tag scans ahead and then rewinds, so the
 * variant's own decoder sees the object whole.
 */
#include "json/variant.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace trevalo::json {

namespace {

// An exact, case-sensitive match; if a name is listed twice, the first position wins. Codec casts
// this position straight to the enumerator, so reordering a names array changes which value a text
// decodes to.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
}

std::expected<std::size_t, Error> read_tag_value(Reader& reader,
                                                 std::span<const std::string_view> variants) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind == Kind::String) {
        if (auto index = find_name(variants, token->string)) return *index;
        return std::unexpected(
            reader.error(ErrorKind::Data, unknown_variant_message(token->string, variants)));
    }
    // A quoted "1" was already looked up as a name above, so only a bare number acts as an index.
    // With two variants, 1 selects the second and 2 is refused. A number not typed Unsigned falls
    // through to the type error below.
    if (token->kind == Kind::Number && token->number.type == Number::Type::Unsigned) {
        if (token->number.u < variants.size()) return static_cast<std::size_t>(token->number.u);
        return std::unexpected(reader.error(
            ErrorKind::Data,
            fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                        token->number.u, variants.size())));
    }
    return std::unexpected(reader.invalid_type(*token, "variant identifier"));
}

}  // namespace

std::string unknown_variant_message(std::string_view found,
                                    std::span<const std::string_view> names) {
    std::string message = fmt::format("unknown variant `{}`, ", found);
    if (names.empty()) return message + "there are no variants";
    message += names.size() == 1 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += ", ";
        message += fmt::format("`{}`", names[i]);
    }
    return message;
}

// `index` is written only once the whole value has been accepted, so a failed read leaves the
// caller's variable untouched.
Status read_unit_variant(Reader& reader, std::span<const std::string_view> names,
                         std::size_t& index) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (token->kind == Kind::String) {
        auto found = find_name(names, token->string);
        if (!found) {
            return std::unexpected(
                reader.error(ErrorKind::Data, unknown_variant_message(token->string, names)));
        }
        index = *found;
        return {};
    }
    if (token->kind != Kind::Object) {
        return std::unexpected(reader.error(ErrorKind::Data, "expected value"));
    }

    // {"user": null}: the object form of a value-less variant.
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // An empty key result means the object has closed, so `{}` is refused here.
    if (!*key) return std::unexpected(reader.error(ErrorKind::Data, "expected value"));
    // The key is resolved to a position before the next read, because its text may not outlive
    // one; after this only `found` is used.
    auto found = find_name(names, **key);
    if (!found) {
        return std::unexpected(
            reader.error_at_key(ErrorKind::Data, unknown_variant_message(**key, names)));
    }
    auto value = reader.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->kind != Kind::Null) {
        return std::unexpected(reader.invalid_type(*value, "unit variant"));
    }
    // This read also consumes the closing brace. In `{"user": null, "x": 1}` it yields `x`, and
    // the value is refused although its first member was good.
    auto end = reader.next_key();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return std::unexpected(reader.error_at_key(ErrorKind::Data, "expected value"));
    index = *found;
    return {};
}

Error untagged_mismatch(Reader& reader, const Reader::Checkpoint& start, std::string_view name) {
    // The failed attempts may have stopped anywhere inside the value, so skipping has to begin
    // again from its start.
    reader.restore(start);
    if (auto skipped = reader.skip(); !skipped) return std::move(skipped.error());
    return reader.error(ErrorKind::Data,
                        fmt::format("data did not match any variant of untagged enum {}", name));
}

std::expected<Tag, Error> read_tag(Reader& reader, std::string_view tag_key,
                                   std::span<const std::string_view> variants,
                                   std::string_view name) {
    // Taken before the opening token, so that restoring it hands the variant's decoder the brace
    // as well.
    const Reader::Checkpoint start = reader.checkpoint();
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));

    if (token->kind == Kind::Array) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            return std::unexpected(reader.error(
                ErrorKind::Data,
                fmt::format("invalid length 0, expected internally tagged enum {}", name)));
        }
        auto index = read_tag_value(reader, variants);
        if (!index) {
            index.error().prepend_index(0);
            return std::unexpected(std::move(index.error()));
        }
        // For `["b", 5]` with variants a and b this is index 1, and the reader stands just before
        // the 5.
        return Tag{*index, true};
    }
    if (token->kind != Kind::Object) {
        return std::unexpected(
            reader.invalid_type(*token, fmt::format("internally tagged enum {}", name)));
    }

    std::optional<std::size_t> tag;
    // The scan goes on to the closing brace even after the tag is found: a repeated tag or a
    // malformed later member is then reported before any variant is tried.
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key != tag_key) {
            std::string owned;
            std::string_view other = **key;
            // Skipping the value may invalidate the key's text, which is still needed for the
            // error path, so an unstable key is copied first. `owned` lives outside the if to keep
            // that copy alive through the skip.
            if (!reader.is_stable(other)) other = owned = std::string(other);
            if (auto skipped = reader.skip(); !skipped) {
                skipped.error().prepend_key(other);
                return std::unexpected(std::move(skipped.error()));
            }
            continue;
        }
        if (tag) return std::unexpected(detail::duplicate_field(reader, tag_key));
        auto index = read_tag_value(reader, variants);
        if (!index) {
            index.error().prepend_key(tag_key);
            return std::unexpected(std::move(index.error()));
        }
        tag = *index;
    }
    if (!tag) return std::unexpected(detail::missing_field(reader, tag_key));
    // With tag key `type` and variants a and b, `{"x": 1, "type": "b"}` gives index 1, and the
    // next token read is the opening brace again.
    reader.restore(start);
    return Tag{*tag, false};
}

}  // namespace trevalo::json

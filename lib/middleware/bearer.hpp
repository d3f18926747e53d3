#pragma once

// What the two credential checks share about an authorization header.

#include <string_view>

#include "text/search.hpp"

namespace trevalo::middleware {

// The scheme prefix of a bearer credential, compared byte for byte.
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// Tab and printable ASCII only: the header values that can be read as text.
inline bool is_header_text(std::string_view value) noexcept {
    constexpr text::ByteClass kNotText{
        .below = 0x20, .high = true, .named = {0x7f}, .named_count = 1};
    const char* const end = value.data() + value.size();
    return text::find_first<kNotText>(value.data(), end, [](char c) { return c != '\t'; }) == end;
}

}  // namespace trevalo::middleware

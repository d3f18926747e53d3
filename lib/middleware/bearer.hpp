#pragma once

// What the two credential checks share about an authorization header.

#include <string_view>

namespace trevalo::middleware {

// The scheme prefix of a bearer credential, compared byte for byte.
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// Tab and printable ASCII only: the header values that can be read as text.
constexpr bool is_header_text(std::string_view value) noexcept {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

}  // namespace trevalo::middleware

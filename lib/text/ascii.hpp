#pragma once

// ASCII rules of protocol text (header names and values, URL schemes and hosts, media types,
// alias words): letter case matters only for A to Z, and blanks are spaces and tabs.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace trevalo::text {

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The bytes of two texts of `size` bytes equal but for the case of ASCII letters.
bool iequals_bytes(const char* a, const char* b, std::size_t size) noexcept;

// Equal but for the case of ASCII letters; every other byte compares as it is. The sizes are
// compared inline: header lookups compare many names that differ in length.
inline bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && iequals_bytes(a.data(), b.data(), a.size());
}

// `text` with A to Z lowered.
std::string ascii_lowercase(std::string_view text);

namespace detail {
inline constexpr auto kTokenBytes = [] {
    std::array<bool, 256> token{};
    for (int c = '0'; c <= '9'; ++c) token[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        token[static_cast<unsigned char>(c)] = true;
    return token;
}();
}  // namespace detail

// RFC 9110 token characters, the alphabet of header names, methods and parameter names.
constexpr bool is_token_char(char c) noexcept {
    return detail::kTokenBytes[static_cast<unsigned char>(c)];
}

// A token of RFC 9110: one or more token characters, as a header name is.
constexpr bool is_token(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// The optional white space of HTTP.
inline constexpr std::string_view kBlanks = " \t";

// `text` without the characters of `set` at either end.
std::string_view trim(std::string_view text, std::string_view set = kBlanks) noexcept;

}  // namespace trevalo::text

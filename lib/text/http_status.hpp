#pragma once

// The reason phrases of HTTP status codes, one table for every writer of a status line or a
// status text. Constant expressions, so that a caller that names only some codes can check its
// list against the table when it is compiled.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace trevalo::text {

namespace detail {

using ReasonPhrase = std::pair<std::uint16_t, std::string_view>;

// Sorted by code.
inline constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &ReasonPhrase::first));

}  // namespace detail

// The standard reason phrase of an HTTP status code ("Not Found"), if the code has one.
constexpr std::optional<std::string_view> http_reason_phrase(std::uint16_t status) {
    const auto* found =
        std::ranges::lower_bound(detail::kReasonPhrases, status, {}, &detail::ReasonPhrase::first);
    if (found == std::end(detail::kReasonPhrases) || found->first != status) return std::nullopt;
    return found->second;
}

// Some codes of the table: for a writer that names only these and has its own text for any
// other. Made at compile time, which fails when a code is out of order or has no phrase.
template <std::size_t N>
class ReasonPhraseSubset {
  public:
    consteval explicit ReasonPhraseSubset(const std::uint16_t (&codes)[N]) {
        std::ranges::copy(codes, codes_.begin());
        if (!std::ranges::is_sorted(codes_)) throw "the codes are not sorted";
        for (const auto code : codes_) {
            if (!http_reason_phrase(code)) throw "a code has no reason phrase";
        }
    }

    // The reason phrase of `status` if it is one of the codes.
    constexpr std::optional<std::string_view> find(std::uint16_t status) const {
        if (!std::ranges::binary_search(codes_, status)) return std::nullopt;
        return http_reason_phrase(status);
    }

  private:
    std::array<std::uint16_t, N> codes_{};
};

}  // namespace trevalo::text

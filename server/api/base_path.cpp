/*
 * Turns three request headers into typed values and stores them on the request before the next
 * handler is called. Each reader first discards a header that is absent or has an unacceptable
 * byte, then trims, parses or splits the rest. No reader reports a failure: unusable input becomes
 * an empty, zero or absent value, and the request goes on.
 */
#include "api/base_path.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace trevalo::api {

namespace {

// An empty value passes, so a header that is present but blank is still told apart from an absent
// one.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

std::optional<std::string_view> readable(std::optional<std::string_view> header) {
    if (!header || !is_visible_ascii(*header)) return std::nullopt;
    return header;
}

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

BasePath read_base_path(std::optional<std::string_view> header) {
    // "/app//" becomes "/app" and "/" becomes empty; slashes inside the prefix stay.
    std::string_view prefix = readable(header).value_or(std::string_view());
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    return BasePath{std::string(prefix)};
}

NimbraContext read_nimbra_context(std::optional<std::string_view> header) {
    auto text = readable(header);
    if (!text) return {};
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars alone would accept a leading "-" and stop early at anything else.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Catches overflow: 18446744073709551616, one above the 64-bit maximum, gives 0 and not a
    // wrapped or clamped number.
    if (error != std::errc() || end != digits.data() + digits.size()) return {};
    return NimbraContext{value};
}

NimbraClaims read_nimbra_claims(std::optional<std::string_view> header) {
    auto text = readable(header);
    if (!text) return {};
    std::vector<std::string> items;
    std::string_view rest = *text;
    // The piece after the last comma is added before the loop ends, so n commas give n + 1 items:
    // "a, ,b" gives "a", "", "b", and an empty header gives one empty item.
    for (;;) {
        const auto comma = rest.find(',');
        items.emplace_back(trim_blanks(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return NimbraClaims{std::move(items)};
}

boost::asio::awaitable<http::Response> base_path_middleware(http::Request& request,
                                                            const http::Handler& next) {
    request.values.insert(read_base_path(request.headers.get("x-forwarded-prefix")));
    request.values.insert(read_nimbra_context(request.headers.get("x-nimbra-context")));
    request.values.insert(read_nimbra_claims(request.headers.get("x-nimbra-claims")));
    // This function is not a coroutine, so the values are stored as soon as it is called, before
    // `next` is invoked.
    return next(request);
}

}  // namespace trevalo::api

/*
 * Splits a query string into decoded name-value pairs and looks single names up in them. Both
 * functions go through parse_query, so a lookup decodes the whole query each time; callers that
 * need several values can parse once.
 */
#include "http/query.hpp"

#include "http/charset.hpp"
#include "text/percent.hpp"

namespace trevalo::http {

namespace {

// A form component's bytes, read in the request's character set.
std::string form_decode(std::string_view text) {
    return decode_text(text::decode_form_component(text), std::nullopt);
}

}  // namespace

// Splits before decoding, so an encoded "%26" or "%3D" stays part of its name or value. "a=1&&b"
// gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first equals sign separates: "a=b=c" has the value "b=c".
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) {
            pairs.emplace_back(form_decode(piece), std::string());
        } else {
            pairs.emplace_back(form_decode(piece.substr(0, equals)),
                               form_decode(piece.substr(equals + 1)));
        }
    }
    return pairs;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    for (auto& [key, value] : parse_query(query)) {
        // Compares the decoded name, case-sensitively. Moving the value out is fine, as the pairs
        // are a temporary of this call.
        if (key == name) return std::move(value);
    }
    return std::nullopt;
}

}  // namespace trevalo::http

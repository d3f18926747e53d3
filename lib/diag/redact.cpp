#include "diag/redact.hpp"

#include <optional>

namespace trevalo::diag {

namespace {

std::optional<int> hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Decodes a form-encoded name; a `%` not followed by two hex digits stays.
std::string decode_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '+') {
            out.push_back(' ');
            continue;
        }
        if (name[i] == '%' && i + 2 < name.size()) {
            const auto high = hex_value(name[i + 1]);
            const auto low = hex_value(name[i + 2]);
            if (high && low) {
                out.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

}  // namespace

std::string redact_token_query(std::string_view uri) {
    const auto question = uri.find('?');
    if (question == std::string_view::npos) return std::string(uri);
    const auto hash = uri.find('#', question);
    const auto query_end = hash == std::string_view::npos ? uri.size() : hash;

    std::string out(uri.substr(0, question + 1));
    std::size_t at = question + 1;
    while (true) {
        const auto amp = uri.find('&', at);
        const auto end = amp == std::string_view::npos || amp > query_end ? query_end : amp;
        const auto pair = uri.substr(at, end - at);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && decode_name(pair.substr(0, equals)) == "token") {
            out += pair.substr(0, equals + 1);
            out += kRedacted;
        } else {
            out += pair;
        }
        if (end == query_end) break;
        out.push_back('&');
        at = end + 1;
    }
    out += uri.substr(query_end);
    return out;
}

}  // namespace trevalo::diag

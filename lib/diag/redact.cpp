/*
 * Copies a URI piece by piece and swaps out only the values of query parameters named token; path,
 * order, other pairs and fragment come through byte for byte.
 */
#include "diag/redact.hpp"

#include "text/percent.hpp"

namespace trevalo::diag {

std::string redact_token_query(std::string_view uri) {
    const auto question = uri.find('?');
    if (question == std::string_view::npos) return std::string(uri);
    const auto hash = uri.find('#', question);
    const auto query_end = hash == std::string_view::npos ? uri.size() : hash;

    std::string out(uri.substr(0, question + 1));
    std::size_t at = question + 1;
    while (true) {
        const auto amp = uri.find('&', at);
        // An '&' past the query belongs to the fragment and must not end a pair.
        const auto end = amp == std::string_view::npos || amp > query_end ? query_end : amp;
        const auto pair = uri.substr(at, end - at);
        const auto equals = pair.find('=');
        // Decoding serves the comparison alone; the name is copied as it was spelled.
        if (equals != std::string_view::npos &&
            text::decode_form_component(pair.substr(0, equals)) == "token") {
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

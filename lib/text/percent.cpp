/*
 * Both decoders walk the text once and share one test for a complete escape. They differ in what a
 * failed test means: one gives up the whole result, the other keeps the "%" as text.
 */
#include "text/percent.hpp"

#include "text/hex.hpp"

namespace trevalo::text {
namespace {

// The byte of the "%XX" at `at`, or -1 when `text` holds no such escape there.
int escaped_byte_at(std::string_view text, std::size_t at) noexcept {
    // The second digit sits at at + 2, so "%4" is refused before any digit is read.
    if (text[at] != '%' || at + 2 >= text.size()) return -1;
    const int high = hex_digit_value(text[at + 1]);
    const int low = hex_digit_value(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int byte = escaped_byte_at(text, i);
        if (byte < 0) return std::nullopt;
        out.push_back(static_cast<char>(byte));
        // Skips the two digits; the loop's own step passes the "%". Decoded bytes are not read
        // again: "%2541" gives "%41".
        i += 2;
    }
    return out;
}

std::string decode_form_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (const int byte = escaped_byte_at(text, i); byte >= 0) {
            out.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace trevalo::text

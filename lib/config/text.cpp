#include "config/text.hpp"

#include "text/utf8.hpp"

namespace trevalo::config {
namespace {

using text::decode_one;
using text::is_white_space;

// Length of the white-space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text) noexcept {
    // A UTF-8 character is at most four bytes; try the shortest suffix that decodes whole.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto decoded = decode_one(text.substr(text.size() - length));
        if (decoded.valid && decoded.length == length) {
            return is_white_space(decoded.code_point) ? length : 0;
        }
    }
    return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto decoded = decode_one(text);
        if (!decoded.valid || !is_white_space(decoded.code_point)) break;
        text.remove_prefix(decoded.length);
    }
    while (const std::size_t length = trailing_space_length(text)) text.remove_suffix(length);
    return text;
}

}  // namespace trevalo::config

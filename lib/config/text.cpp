#include "config/text.hpp"

#include "text/utf8.hpp"

namespace trevalo::config {
namespace {

using text::decode_one;

bool is_white_space(char32_t cp) noexcept {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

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
        if (!decoded.valid || !is_white_space(decoded.code_point)) {
            break;
        }
        text.remove_prefix(decoded.length);
    }
    while (const std::size_t length = trailing_space_length(text)) {
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace trevalo::config

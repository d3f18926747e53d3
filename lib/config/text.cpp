#include "config/text.hpp"

namespace trevalo::config {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed; for an invalid sequence, its maximal valid prefix
    bool valid;
};

// Decodes the UTF-8 sequence at the start of a non-empty `bytes`. The byte ranges are those of
// the Unicode standard's well-formed table, so overlong forms and surrogates are invalid.
Decoded decode_one(std::string_view bytes) noexcept {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F;
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return {0, i, false};
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < low || b > high) {
            return {0, i, false};
        }
        low = 0x80, high = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length, true};
}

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

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const auto decoded = decode_one(bytes);
        if (!decoded.valid) {
            return false;
        }
        bytes.remove_prefix(decoded.length);
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto decoded = decode_one(bytes);
        if (decoded.valid) {
            out.append(bytes.substr(0, decoded.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(decoded.length);
    }
    return out;
}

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

/*
 * Decodes, checks, repairs and writes UTF-8. decode_one judges the sequence at the front of a text
 * and tells how many bytes to drop; the validity check and the lossy copy call it until the text
 * is used up, the first stopping at an invalid sequence, the second replacing it.
 */
#include "text/utf8.hpp"

#include <cstdint>

#include "text/search.hpp"

namespace trevalo::text {

DecodedChar decode_one(std::string_view bytes) noexcept {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t length = 0;
    char32_t cp = 0;
    // The range allowed for the next byte. The first byte can narrow it for the second one only,
    // and the loop then widens it again. E0 80 is refused at its second byte, which is below A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F;
        low = b0 == 0xE0 ? 0xA0 : 0x80;   // overlong
        high = b0 == 0xED ? 0x9F : 0xBF;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07;
        low = b0 == 0xF0 ? 0x90 : 0x80;   // overlong
        high = b0 == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return {0, i, false};
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The length counts only the bytes accepted so far, so the refused byte can start the next
        // sequence: E2 82 41 gives length 2 and leaves 41 to be read as "A".
        if (b < low || b > high) return {0, i, false};
        low = 0x80, high = 0xBF;
        // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        // ASCII, nearly all protocol text, is passed over a block at a time.
        const char* const end = bytes.data() + bytes.size();
        const char* const first_high = find_first<ByteClass{.high = true}>(bytes.data(), end);
        bytes.remove_prefix(static_cast<std::size_t>(first_high - bytes.data()));
        // decode_one reads the first byte without a check, so a text that ends in ASCII must leave
        // the loop here.
        if (bytes.empty()) break;
        const auto decoded = decode_one(bytes);
        if (!decoded.valid) return false;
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
            // One U+FFFD stands for the whole refused sequence, be it one byte or three.
            out.append("\xEF\xBF\xBD");
        }
        // The length is at least 1 even for an invalid byte, so the loop ends.
        bytes.remove_prefix(decoded.length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // 0x20AC gives E2 82 AC: the top four bits, then six and six.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t code_point) noexcept {
    switch (code_point) {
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
            return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

}  // namespace trevalo::text

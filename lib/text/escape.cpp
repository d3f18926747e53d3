/*
 * Writes the byte at which append_escaped stopped when no short escape applies to it, in the form
 * its rules name.
 */
#include "text/escape.hpp"

#include "text/hex.hpp"

namespace trevalo::text::detail {

void append_byte_escape(std::string& out, unsigned char byte, ByteEscape form) {
    const char high = kLowerHexDigits[byte >> 4];
    const char low = kLowerHexDigits[byte & 0x0F];
    switch (form) {
        case ByteEscape::None:
            out.push_back(static_cast<char>(byte));
            return;
        case ByteEscape::BracedUnicode:
            out += "\\u{";
            if (byte >= 0x10) out.push_back(high);
            out.push_back(low);
            out.push_back('}');
            return;
        case ByteEscape::Unicode:
            out += "\\u00";
            break;
        case ByteEscape::Hex:
            out += "\\x";
            break;
    }
    out.push_back(high);
    out.push_back(low);
}

}  // namespace trevalo::text::detail

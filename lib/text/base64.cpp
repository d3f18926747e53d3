/*
 * Encodes bytes as Base64 in the standard or the URL-safe alphabet, and decodes both strictly. The
 * two encoders share encode and differ in alphabet and padding. Each decoder first checks every
 * byte against its table and settles the padding, then passes the bare symbols to decode_symbols,
 * which relies on that check. Malformed input comes back as a Base64Error, which for a bad symbol
 * gives its byte value and offset.
 */
#include "text/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace trevalo::text {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values run from 0 to 63, so this marker cannot be mistaken for one. '=' is in neither
// alphabet and is marked invalid too.
constexpr std::uint8_t kInvalid = 0xFF;
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without
    // padding this may be slightly more than needed.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
        // neighbouring bits of the group.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(alphabet[n >> 18 & 0x3F]);
        out.push_back(alphabet[n >> 12 & 0x3F]);
        out.push_back(alphabet[n >> 6 & 0x3F]);
        out.push_back(alphabet[n & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // One or two bytes remain, and the missing ones count as zero bits. "Ma" gives 0x4D6100, hence
    // the values 19, 22 and 4, so "TWE" and, with padding, "TWE=".
    const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(alphabet[n >> 18 & 0x3F]);
    out.push_back(alphabet[n >> 12 & 0x3F]);
    if (rest == 2) out.push_back(alphabet[n >> 6 & 0x3F]);
    if (pad) out.append(rest == 2 ? "=" : "==");
    return out;
}

// "{what} {byte value}, offset {offset}."
Base64Error symbol_error(std::string_view what, std::string_view text, std::size_t offset) {
    std::string message(what);
    message += ' ';
    message += std::to_string(static_cast<unsigned char>(text[offset]));
    message += ", offset ";
    message += std::to_string(offset);
    message += '.';
    return {std::move(message)};
}

Base64Error invalid_symbol(std::string_view text, std::size_t offset) {
    return symbol_error("Invalid symbol", text, offset);
}

bool only_padding_from(std::string_view text, std::size_t offset) {
    return text.find_first_not_of('=', offset) == std::string_view::npos;
}

// Decodes `symbols` (no padding in it) once every byte is known to be in `table`; refuses a
// length of 1 modulo 4 and non-zero unused bits in the last symbol.
std::expected<std::string, Base64Error> decode_symbols(std::string_view symbols,
                                                       const DecodeTable& table) {
    const std::size_t rest = symbols.size() % 4;
    if (rest == 1) return std::unexpected(Base64Error{"Invalid input length"});
    if (rest != 0) {
        // Two symbols carry one byte (4 bits unused), three carry two bytes (2 bits unused).
        const std::size_t last = symbols.size() - 1;
        // The unused low bits must be zero, so that each byte string has one accepted spelling.
        // "TQ==" decodes to "M", but in "TR==" the R is 17, and 17 & 0x0F is 1, so it is refused.
        const std::uint8_t unused = rest == 2 ? 0x0F : 0x03;
        if ((table[static_cast<unsigned char>(symbols[last])] & unused) != 0) {
            return std::unexpected(symbol_error("Invalid last symbol", symbols, last));
        }
    }
    std::string out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : symbols) {
        // Old bits run off the top harmlessly: at most 12 low bits are still wanted at a time, and
        // the mask below keeps just the byte being written.
        bits = bits << 6 | table[static_cast<unsigned char>(c)];
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>(bits >> count & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
    return encode(bytes, kStandard, true);
}

std::string encode_base64url_unpadded(std::string_view bytes) {
    return encode(bytes, kUrlSafe, false);
}

std::expected<std::string, Base64Error> decode_base64(std::string_view text) {
    std::size_t symbols = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kStandardTable[static_cast<unsigned char>(text[i])] != kInvalid) continue;
        if (text[i] != '=') return std::unexpected(invalid_symbol(text, i));
        // A '=' with anything but '=' after it is reported as a bad symbol itself: "TQ=a" gives
        // "Invalid symbol 61, offset 2."
        if (!only_padding_from(text, i)) return std::unexpected(invalid_symbol(text, i));
        // Canonical padding: one or two "=" that fill the last group of four.
        if (text.size() % 4 != 0 || text.size() - i > 2) {
            return std::unexpected(Base64Error{"Invalid padding"});
        }
        // Leaves the padding out of what is decoded: for "TQ==" this is 2.
        symbols = i;
        break;
    }
    // Padding is mandatory here, so "TWE" is refused although decode_symbols would accept its
    // three symbols. Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{"Invalid input length"});
    return decode_symbols(text.substr(0, symbols), kStandardTable);
}

std::expected<std::string, Base64Error> decode_base64url_unpadded(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kUrlSafeTable[static_cast<unsigned char>(text[i])] != kInvalid) continue;
        // Padding is refused even where it would be correct, as in "TWE=", but a run of '=' up to
        // the end gets its own message instead of being called a bad symbol.
        if (text[i] == '=' && only_padding_from(text, i)) {
            return std::unexpected(Base64Error{"Invalid padding"});
        }
        return std::unexpected(invalid_symbol(text, i));
    }
    return decode_symbols(text, kUrlSafeTable);
}

}  // namespace trevalo::text

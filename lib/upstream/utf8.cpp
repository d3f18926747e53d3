/*
 * Checks and repairs UTF-8 with one shared scanner. `sequence_at` judges the sequence at one
 * position; the strict check stops at the first bad one, while the lossy decoder replaces it and
 * goes on.
 */
#include "upstream/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace trevalo::upstream {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed; `consumed` then holds
// the length of the maximal subpart to replace (at least 1).
std::size_t sequence_at(std::string_view bytes, std::size_t pos, std::size_t& consumed) {
    // `char` may be signed, so bytes are compared as unsigned.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(pos);
    consumed = 1;
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead byte; later ones take 80 to BF.
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;  // overlong
        if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;  // overlong
        if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence.
        return 0;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) return 0;
        const std::uint8_t next = byte(pos + i);
        const std::uint8_t min = i == 1 ? second_min : 0x80;
        const std::uint8_t max = i == 1 ? second_max : 0xBF;
        if (next < min || next > max) return 0;
        // For E2 82 41, 82 fits and raises this to 2, then 41 fails: E2 82 becomes one replacement
        // and 41 is read again as "A".
        consumed = i + 1;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(bytes, pos, consumed);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    // Only a first guess: one bad byte grows to three.
    text.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(bytes, pos, consumed);
        if (length == 0) {
            text += replacement_character;
            // At least 1, so the loop always advances.
            pos += consumed;
        } else {
            text.append(bytes.substr(pos, length));
            pos += length;
        }
    }
    return text;
}

}  // namespace trevalo::upstream

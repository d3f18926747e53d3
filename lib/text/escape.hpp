#pragma once

// Backslash escapes of texts written inside double quotes (JSON strings, quoted log values, a
// received text quoted in a message, .env values) or straight into a log line. Every format
// writes "\n", "\r" and "\t" for those bytes and leaves bytes from 0x80 up as they are, valid
// UTF-8 or not; which other bytes it escapes, and how, are its rules below.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/concat.hpp"
#include "text/search.hpp"

namespace trevalo::text {

// How an escaped byte without a short escape (\n, \t, ...) is written.
enum class ByteEscape : std::uint8_t {
    None,           // it is not escaped at all: only the short escapes are written
    Unicode,        // \u001f
    BracedUnicode,  // \u{1f}, with as few digits as the value needs
    Hex,            // \x1f
};

// Which bytes a format escapes and how. The rules are a template argument of the writers, so a
// format's scan compiles to the few comparisons its rules leave.
struct EscapeRules {
    // `"` and `\` take a backslash.
    bool quote_and_backslash = true;
    // Backspace and form feed as \b and \f rather than in the byte form.
    bool backspace_and_form_feed = false;
    // DEL (0x7F) is escaped like the C0 controls 0x00 to 0x1F.
    bool del = false;
    ByteEscape bytes = ByteEscape::Hex;

    // The bytes a scan for escapes stops at: those escapes() takes, and the controls that it
    // may leave, which escapes() then passes over.
    constexpr ByteClass candidates() const noexcept {
        ByteClass found{.below = 0x20};
        if (quote_and_backslash) {
            found.named[found.named_count++] = '"';
            found.named[found.named_count++] = '\\';
        }
        if (del) found.named[found.named_count++] = 0x7F;
        return found;
    }

    constexpr bool escapes(unsigned char byte) const noexcept {
        if (byte < 0x20) return bytes != ByteEscape::None || is_line_control(byte);
        return (quote_and_backslash && (byte == '"' || byte == '\\')) ||
               (del && bytes != ByteEscape::None && byte == 0x7F);
    }

  private:
    static constexpr bool is_line_control(unsigned char byte) noexcept {
        return byte == '\n' || byte == '\r' || byte == '\t';
    }
};

// A JSON string (RFC 8259): `"`, `\` and the C0 controls, with JSON's short escapes where it has
// one. "/" and DEL are not escaped.
inline constexpr EscapeRules kJsonEscapes{
    .quote_and_backslash = true,
    .backspace_and_form_feed = true,
    .del = false,
    .bytes = ByteEscape::Unicode,
};

// A received text quoted in an error message ("invalid type: string \"a\\u{7f}\""): the C0
// controls and DEL in braces.
inline constexpr EscapeRules kMessageEscapes{
    .quote_and_backslash = true,
    .backspace_and_form_feed = false,
    .del = true,
    .bytes = ByteEscape::BracedUnicode,
};

// A log field value shown in quotes.
inline constexpr EscapeRules kLogValueEscapes{
    .quote_and_backslash = true,
    .backspace_and_form_feed = false,
    .del = true,
    .bytes = ByteEscape::Hex,
};

// The unquoted texts of a log line: only the controls, so that a text from outside can neither
// break the line nor drive the terminal.
inline constexpr EscapeRules kLogLineEscapes{
    .quote_and_backslash = false,
    .backspace_and_form_feed = false,
    .del = true,
    .bytes = ByteEscape::Hex,
};

// A double-quoted .env value: only the escapes the .env reader knows; other controls stay.
inline constexpr EscapeRules kDotenvEscapes{
    .quote_and_backslash = true,
    .backspace_and_form_feed = false,
    .del = false,
    .bytes = ByteEscape::None,
};

namespace detail {

// The letter after the backslash of each short escape; 0 for the other ASCII bytes.
inline constexpr auto kShortEscapeLetters = [] {
    std::array<char, 128> letters{};
    letters['\n'] = 'n';
    letters['\r'] = 'r';
    letters['\t'] = 't';
    letters['\b'] = 'b';
    letters['\f'] = 'f';
    letters['"'] = '"';
    letters['\\'] = '\\';
    return letters;
}();

// Out of line: the rare byte that takes the byte form.
void append_byte_escape(std::string& out, unsigned char byte, ByteEscape form);

}  // namespace detail

// The first byte of [at, end) that `Rules` escape, or `end`.
template <EscapeRules Rules>
const char* find_escape(const char* at, const char* end) {
    return find_first<Rules.candidates()>(
        at, end, [](char c) { return Rules.escapes(static_cast<unsigned char>(c)); });
}

// Appends `text` with the bytes `Rules` escape escaped. Runs of bytes that need no escape, the
// usual whole text, go in with one append.
template <EscapeRules Rules>
void append_escaped(std::string& out, std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (true) {
        const char* const stop = find_escape<Rules>(at, end);
        out.append(at, static_cast<std::size_t>(stop - at));
        if (stop == end) return;
        // Only ASCII bytes are ever escaped.
        const auto byte = static_cast<unsigned char>(*stop);
        const char letter = detail::kShortEscapeLetters[byte];
        if (letter != 0 && (Rules.backspace_and_form_feed || (letter != 'b' && letter != 'f'))) {
            const char pair[2] = {'\\', letter};
            out.append(pair, 2);
        } else {
            detail::append_byte_escape(out, byte, Rules.bytes);
        }
        at = stop + 1;
    }
}

// Appends `text` escaped by `Rules` between double quotes. A text that needs no escape, the usual
// one, goes in with its quotes in one append.
template <EscapeRules Rules>
void append_quoted(std::string& out, std::string_view text) {
    const char* const end = text.data() + text.size();
    if (find_escape<Rules>(text.data(), end) == end) {
        append_framed(out, "\"", text, "\"");
        return;
    }
    out.push_back('"');
    append_escaped<Rules>(out, text);
    out.push_back('"');
}

}  // namespace trevalo::text

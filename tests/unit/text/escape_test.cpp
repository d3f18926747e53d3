#include "text/escape.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trevalo::text {
namespace {

using namespace std::string_view_literals;

template <EscapeRules Rules>
std::string escaped(std::string_view text) {
    std::string out;
    append_escaped<Rules>(out, text);
    return out;
}

// One byte or text per row, as each format writes it: the formats differ on purpose in `"` and
// `\` (a log line is never quoted), \b and \f, DEL, and the form of the other controls.
TEST(Escape, EachFormatEscapesItsOwnSetOfBytes) {
    const struct {
        std::string_view text;
        std::string_view json;
        std::string_view message;
        std::string_view log_value;
        std::string_view log_line;
        std::string_view dotenv;
    } cases[] = {
        {"plain", "plain", "plain", "plain", "plain", "plain"},
        {"", "", "", "", "", ""},
        {"\"", "\\\"", "\\\"", "\\\"", "\"", "\\\""},
        {"\\", "\\\\", "\\\\", "\\\\", "\\", "\\\\"},
        {"/", "/", "/", "/", "/", "/"},
        {"'$#", "'$#", "'$#", "'$#", "'$#", "'$#"},
        {"\n\r\t", "\\n\\r\\t", "\\n\\r\\t", "\\n\\r\\t", "\\n\\r\\t", "\\n\\r\\t"},
        {"\b", "\\b", "\\u{8}", "\\x08", "\\x08", "\b"},
        {"\f", "\\f", "\\u{c}", "\\x0c", "\\x0c", "\f"},
        {"\0"sv, "\\u0000", "\\u{0}", "\\x00", "\\x00", "\0"sv},
        {"\x0f", "\\u000f", "\\u{f}", "\\x0f", "\\x0f", "\x0f"},
        {"\x10", "\\u0010", "\\u{10}", "\\x10", "\\x10", "\x10"},
        {"\x1b[31m", "\\u001b[31m", "\\u{1b}[31m", "\\x1b[31m", "\\x1b[31m", "\x1b[31m"},
        {"\x1f", "\\u001f", "\\u{1f}", "\\x1f", "\\x1f", "\x1f"},
        {" ~", " ~", " ~", " ~", " ~", " ~"},
        {"\x7f", "\x7f", "\\u{7f}", "\\x7f", "\\x7f", "\x7f"},
        // UTF-8, C1 controls in UTF-8, and bytes that are no UTF-8 pass as they are.
        {"\xc3\xa9\xc2\x85\xe2\x80\xa8", "\xc3\xa9\xc2\x85\xe2\x80\xa8",
         "\xc3\xa9\xc2\x85\xe2\x80\xa8", "\xc3\xa9\xc2\x85\xe2\x80\xa8",
         "\xc3\xa9\xc2\x85\xe2\x80\xa8", "\xc3\xa9\xc2\x85\xe2\x80\xa8"},
        {"\x80\xff\xfe", "\x80\xff\xfe", "\x80\xff\xfe", "\x80\xff\xfe", "\x80\xff\xfe",
         "\x80\xff\xfe"},
        // Escapes past the first eight bytes, which are passed over a word at a time.
        {"abcdefghij\x7f"
         "klmnopqrs\"tuvwxyz\\0123456789\x01",
         "abcdefghij\x7f"
         "klmnopqrs\\\"tuvwxyz\\\\0123456789\\u0001",
         "abcdefghij\\u{7f}klmnopqrs\\\"tuvwxyz\\\\0123456789\\u{1}",
         "abcdefghij\\x7fklmnopqrs\\\"tuvwxyz\\\\0123456789\\x01",
         "abcdefghij\\x7fklmnopqrs\"tuvwxyz\\0123456789\\x01",
         "abcdefghij\x7f"
         "klmnopqrs\\\"tuvwxyz\\\\0123456789\x01"},
        // Escapes between runs, and at both ends.
        {"\"a\nb\\", "\\\"a\\nb\\\\", "\\\"a\\nb\\\\", "\\\"a\\nb\\\\", "\"a\\nb\\",
         "\\\"a\\nb\\\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(escaped<kJsonEscapes>(c.text), c.json);
        EXPECT_EQ(escaped<kMessageEscapes>(c.text), c.message);
        EXPECT_EQ(escaped<kLogValueEscapes>(c.text), c.log_value);
        EXPECT_EQ(escaped<kLogLineEscapes>(c.text), c.log_line);
        EXPECT_EQ(escaped<kDotenvEscapes>(c.text), c.dotenv);
    }
}

// Over all 256 bytes: JSON escapes `"`, `\` and the C0 controls, and nothing else.
TEST(Escape, JsonEscapesExactlyQuoteBackslashAndC0Controls) {
    for (unsigned byte = 0; byte < 256; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        std::string expected = text;
        if (byte == '"' || byte == '\\') {
            expected = "\\" + text;
        } else if (byte < 0x20) {
            const std::string_view shorts = "\b\f\n\r\t";
            const std::string_view letters = "bfnrt";
            const auto at = shorts.find(static_cast<char>(byte));
            expected = at == std::string_view::npos ? fmt::format("\\u{:04x}", byte)
                                                    : fmt::format("\\{}", letters[at]);
        }
        EXPECT_EQ(escaped<kJsonEscapes>(text), expected) << byte;
    }
}

TEST(Escape, QuotedTextIsAppendedBetweenQuotes) {
    std::string out = "string ";
    append_quoted<kJsonEscapes>(out, "a\"b");
    append_quoted<kLogValueEscapes>(out, "");
    EXPECT_EQ(out, "string \"a\\\"b\"\"\"");

    // A text that needs no escape goes in with its quotes at once, however the string grows.
    std::string grown;
    std::string expected;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::string text(i % 37, 'x');
        append_quoted<kJsonEscapes>(grown, text);
        expected += '"' + text + '"';
    }
    EXPECT_EQ(grown, expected);
}

}  // namespace
}  // namespace trevalo::text

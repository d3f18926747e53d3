/*
 * Feeds byte strings with an optional charset label to `decode_text` and compares the UTF-8 that
 * comes back, covering label lookup, byte order marks and the number of replacement characters for
 * malformed input.
 */
#include "http/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevalo::http {
namespace {

using namespace std::string_literals;

TEST(CharsetTest, DecodesByLabelWithReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::optional<std::string> label;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Labels match regardless of case and surrounding blanks; a missing, empty or unknown one
    // means UTF-8. The `s` suffix keeps embedded NUL bytes, at which a plain literal would end.
    // The count of replacements depends on what could still be valid: `F0 9F 98` starts a real
    // character and gives one, while `A0` cannot follow `ED`, so `ED A0 80` gives three.
    const std::vector<Case> cases = {
        {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        {"caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
        {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", " Latin1 ", "caf\xC3\xA9"},
        {"\x80\x81", "us-ascii", "\xE2\x82\xAC\xC2\x81"},  // the windows-1252 reading
        {"\xA3", "iso-8859-2", "\xC5\x81"},
        {"\xC1", "koi8-r", "\xD0\xB0"},
        {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
        {"\x82", "shift_jis", fffd},  // cut off mid-character
        {"a\x00"
         "b"s,
         "utf-16le", "a" + fffd},  // an odd byte at the end
        {"a\x00\x3D\xD8\x00\xDE"s, "utf-16", "a\xF0\x9F\x98\x80"},
        {"\x00\x61"s, "UTF-16BE", "a"},
        {"\x00\xD8\x61\x00"s, "utf-16le", fffd + "a"},  // lone surrogate
        {"caf\xE9", "klingon", "caf" + fffd},           // unknown label: UTF-8
        {"caf\xE9", "", "caf" + fffd},
        {"\xEF\xBB\xBFhi", "latin1", "hi"},  // a BOM decides over the label
        {"\xFF\xFE\x61\x00"s, "utf-8", "a"},
        {"abc", "iso-2022-kr", fffd},
        {"", "replacement", ""},
        {"\x80", "x-user-defined", "\xEF\x9E\x80"},
        // UTF-8: each maximal ill-formed subsequence becomes one replacement.
        {"\xF0\x9F\x98", std::nullopt, fffd},
        {"\xF0\x9F\x98"
         "a",
         std::nullopt, fffd + "a"},
        {"\xC0\xAF", std::nullopt, fffd + fffd},
        {"\xED\xA0\x80", std::nullopt, fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},
        {"\xE2\x82", std::nullopt, fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label.value_or("(none)");
    }
}

}  // namespace
}  // namespace trevalo::http

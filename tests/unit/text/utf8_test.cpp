/*
 * Checks UTF-8 handling from both sides: repairing and validating byte strings, and encoding
 * single code points that must decode back. Surrogate helpers are tested at the edges of their
 * ranges, and validation is repeated with sequences shifted along by ASCII runs.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace trevalo::text {
namespace {

// One U+FFFD stands for the longest prefix that could still have begun a valid sequence. F0 9F 98
// is such a prefix and gives one; in ED A0 80 the A0 cannot follow ED, so each of the three bytes
// gives its own.
TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii", "plain {\"a\":1}", "plain {\"a\":1}"},
        {"empty", "", ""},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + fffd + "z"},
        {"invalid byte", "\xFF", fffd},
        {"truncated at end", "ok\xE2\x82", "ok" + fffd},
        {"truncated before ascii", "\xF0\x9F\x98!", fffd + "!"},
        {"overlong two bytes", "\xC0\xAF", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.text);
        // Text is valid exactly when the lossy decoding leaves it unchanged, so the table needs no
        // separate column for validity.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(Utf8, AppendedScalarValuesDecodeBack) {
    // The values sit on both sides of each change in encoded length: 7F and 80, 7FF and 800, FFFD
    // and 10000, up to the last code point.
    for (const char32_t cp : {U'\0', U'a', U'\x7F', U'\x80', U'\u00E9', U'\u07FF', U'\u0800',
                              U'\u20AC', U'\uFFFD', U'\U00010000', U'\U0001F600', U'\U0010FFFF'}) {
        std::string bytes;
        append_utf8(bytes, cp);
        const auto decoded = decode_one(bytes);
        EXPECT_TRUE(decoded.valid);
        EXPECT_EQ(decoded.code_point, cp);
        EXPECT_EQ(decoded.length, bytes.size());
    }
}

// The surrogate ranges end exactly at D800-DBFF and DC00-DFFF; a pair covers U+10000 to
// U+10FFFF.
TEST(Utf8, SurrogatePairsCombineIntoTheCodePointsAboveTheBasicPlane) {
    const struct {
        char32_t unit;
        bool leading;
        bool trailing;
    } units[] = {
        {0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false},
        {0xDC00, false, true},  {0xDFFF, false, true}, {0xE000, false, false},
    };
    for (const auto& u : units) {
        EXPECT_EQ(is_leading_surrogate(u.unit), u.leading)
            << std::hex << static_cast<unsigned>(u.unit);
        EXPECT_EQ(is_trailing_surrogate(u.unit), u.trailing)
            << std::hex << static_cast<unsigned>(u.unit);
    }
    EXPECT_EQ(combine_surrogates(0xD800, 0xDC00), U'\U00010000');
    // D83D adds 3D shifted left by 10 (F400) and DE00 adds 200; with the base 10000 that makes
    // 1F600.
    EXPECT_EQ(combine_surrogates(0xD83D, 0xDE00), U'\U0001F600');
    EXPECT_EQ(combine_surrogates(0xDBFF, 0xDFFF), U'\U0010FFFF');
}

// ASCII is passed over a word at a time: a sequence after any length of it is still checked.
TEST(Utf8, ChecksSequencesAfterRunsOfAsciiOfAnyLength) {
    // Lengths 0 to 19 start the sequence at every offset within an eight-byte word, and also after
    // two full words.
    for (std::size_t run = 0; run < 20; ++run) {
        const std::string ascii(run, 'a');
        EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + "bbbbbbbbbb")) << run;
        // A lead byte is cut short here by ASCII and on the next check by the end of the text; the
        // last check puts the bad byte after a second ASCII run.
        EXPECT_FALSE(is_valid_utf8(ascii + "\xC3" + "bbbbbbbbbb")) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xC3")) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xC3\xA9" + "bbbbbbbbbb" + "\xFF")) << run;
    }
}

}  // namespace
}  // namespace trevalo::text

/*
 * Checks reading, writing and finding .env files. parse_dotenv returns the entries together with
 * an optional error, so whatever was read before a bad line is still available.
 * format_dotenv_value is its counterpart, and the two are tested as a round trip: what one writes
 * the other must read back unchanged. find_dotenv_upward only locates a file and does not read it.
 */
#include "config/dotenv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trevalo::config {
namespace {

using Entries = std::vector<DotenvEntry>;

struct ParseCase {
    std::string text;
    Entries entries;
};

TEST(DotenvParse, AcceptedSyntax) {
    // The byte order mark is a literal of its own because a hex escape takes all hex digits that
    // follow, and the A of "A=1" is one. In unquoted values a # starts a comment only after white
    // space, and backslashes stay as they are. Double quotes decode escapes, single quotes do not.
    // A repeated name gives two entries, so choosing between them is left to the caller.
    const std::vector<ParseCase> cases = {
        {"", {}},
        {"A=1", {{"A", "1"}}},
        {"\xEF\xBB\xBF"
         "A=1\n",
         {{"A", "1"}}},
        {"# comment\n\n   \n  # indented comment\nA=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"export A=1\nexport\tB = 2\n", {{"A", "1"}, {"B", "2"}}},
        {"export=3\n", {{"export", "3"}}},
        {"  A  =   spaced value   \n", {{"A", "spaced value"}}},
        {"A=\nB=  \n", {{"A", ""}, {"B", ""}}},
        {"A=x # note\nB=x#not-a-comment\nC= # only a comment\n",
         {{"A", "x"}, {"B", "x#not-a-comment"}, {"C", ""}}},
        {"A=it's \"raw\" \\n $HOME\n", {{"A", "it's \"raw\" \\n $HOME"}}},
        {"A='single # \\n \"kept\"'  # c\n", {{"A", "single # \\n \"kept\""}}},
        {"A=\"d \\\\ \\\" \\' \\$ \\n \\r \\t\"\n", {{"A", "d \\ \" ' $ \n \r \t"}}},
        {"A=\"two\nlines\"\nB='x\r\ny'\n", {{"A", "two\nlines"}, {"B", "x\ny"}}},
        {"my.name_2=v\n", {{"my.name_2", "v"}}},
        {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        {"A=caf\xC3\xA9\n", {{"A", "caf\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_dotenv(c.text);
        EXPECT_FALSE(parsed.error.has_value()) << c.text << ": " << parsed.error->reason;
        EXPECT_EQ(parsed.entries, c.entries) << c.text;
    }
}

// `line` counts from 1. For a quote that never closes it is the line where the entry starts, not
// the end of the text.
struct RefusedLine {
    std::string text;
    Entries before;
    std::size_t line;
};

TEST(DotenvParse, RefusedLinesStopReadingButKeepEarlierEntries) {
    // The explicit length of 15 is needed because a string built from a plain literal would end at
    // the NUL byte.
    const std::vector<RefusedLine> cases = {
        {"A=1\nno equals sign\nB=2\n", {{"A", "1"}}, 2},
        {"A=1\n=value\n", {{"A", "1"}}, 2},
        {"BAD NAME=1\n", {}, 1},
        {"BAD-NAME=1\n", {}, 1},
        {"A=1\nB=\"open\nC=3\n", {{"A", "1"}}, 2},
        {"A='open\n", {}, 1},
        {"A=\"bad \\q escape\"\n", {}, 1},
        {"A=\"x\" trailing\n", {}, 1},
        {std::string("A=1\nB=nul\0byte\n", 15), {{"A", "1"}}, 2},
        {"A=\xff\n", {}, 1},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_dotenv(c.text);
        ASSERT_TRUE(parsed.error.has_value()) << c.text;
        EXPECT_EQ(parsed.error->line, c.line) << c.text;
        EXPECT_EQ(parsed.entries, c.before) << c.text;
    }
}

TEST(DotenvFormat, EveryValueReadsBackUnchanged) {
    const std::vector<std::string> values = {
        "",
        "sk-abc_123,key-2",
        "with space",
        " leading and trailing ",
        "a#b",
        "x #y",
        "'quoted'",
        "\"double\"",
        "back\\slash",
        "$HOME and ${X}",
        "line\nOPENAI_API_KEYS=injected",
        "cr\rlf\ttab",
        "\x01\x7F",
        "caf\xC3\xA9 \u00A0",
    };
    for (const auto& value : values) {
        const auto encoded = format_dotenv_value(value);
        ASSERT_TRUE(encoded.has_value()) << value;
        EXPECT_EQ(encoded->find('\n'), std::string::npos) << "one line only: " << *encoded;
        // NEXT shows that the value ends where it should: a quote left open would swallow it, and
        // a raw newline would add an entry.
        const auto parsed = parse_dotenv("K=" + *encoded + "\nNEXT=1\n");
        ASSERT_FALSE(parsed.error.has_value()) << *encoded;
        EXPECT_EQ(parsed.entries, (Entries{{"K", value}, {"NEXT", "1"}})) << *encoded;
    }
    // Plain keys stay unquoted, as a person would write them.
    EXPECT_EQ(format_dotenv_value("sk-1,sk-2"), "sk-1,sk-2");
    EXPECT_EQ(format_dotenv_value(std::string("a\0b", 3)), std::nullopt);
}

TEST(DotenvFile, FindsTheNearestFileUpward) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "a/b/c");
    testing::write_text(dir / "a/.env", "X=1\n");
    // A directory named .env is not a file and is passed over.
    std::filesystem::create_directories(dir / "a/b/.env");
    EXPECT_EQ(find_dotenv_upward(dir / "a/b/c"), dir / "a/.env");
    EXPECT_EQ(find_dotenv_upward(dir / "a"), dir / "a/.env");
}

}  // namespace
}  // namespace trevalo::config

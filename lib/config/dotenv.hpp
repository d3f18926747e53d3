#pragma once

// Our reader and writer of `.env` files. The syntax, line by line:
//
//   - A UTF-8 byte-order mark at the start of the file is skipped. Lines end at "\n"; a "\r"
//     before it belongs to the line ending.
//   - Blank lines, and lines whose first non-blank character is "#", are skipped.
//   - An entry is `NAME=VALUE`, optionally preceded by `export` and blanks. NAME is one or more
//     ASCII letters, digits, "_" or "."; blanks (spaces, tabs) may stand around the name and "=".
//   - An unquoted VALUE runs to the end of the line; a "#" after a blank starts a comment, and
//     trailing blanks are dropped. Quotes and backslashes inside it are ordinary characters.
//   - A VALUE in single quotes is taken literally up to the next single quote.
//   - A VALUE in double quotes runs to the next unescaped double quote and knows the escapes
//     \\ \" \' \$ \n \r \t; any other backslash sequence is refused.
//   - Quoted values may span lines. After the closing quote only blanks and a comment may follow.
//   - No variable is expanded: "$" is an ordinary character.
//   - A NUL byte, a value that is not UTF-8, or any other line shape is refused. Reading stops at
//     the first refused line; the entries before it are still returned.

#include "config/environment.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevalo::config {

struct DotenvEntry {
    std::string name;
    std::string value;
    bool operator==(const DotenvEntry&) const = default;
};

struct DotenvError {
    std::size_t line;  // 1-based line where the refused entry starts
    std::string reason;
};

struct DotenvParse {
    std::vector<DotenvEntry> entries;  // in file order, up to the first refused line
    std::optional<DotenvError> error;
};

DotenvParse parse_dotenv(std::string_view text);

// The text to put after "NAME=" so that parse_dotenv reads `value` back unchanged: the value
// itself when it needs no quoting, else a double-quoted form. None for a value holding a NUL byte,
// which no environment can carry.
std::optional<std::string> format_dotenv_value(std::string_view value);

// Reads the file and sets each of its entries in `env`, in file order, unless `env` already holds
// that name as UTF-8 text. Entries before a refused line stay set; the error says what stopped
// the merge.
std::expected<void, std::string> merge_dotenv_file(Environment& env,
                                                   const std::filesystem::path& file);

// The nearest ".env" file from `start` upward: the first directory, going up one parent at a
// time, that holds a regular file (or a link to one) of that name.
std::optional<std::filesystem::path> find_dotenv_upward(const std::filesystem::path& start);

}  // namespace trevalo::config

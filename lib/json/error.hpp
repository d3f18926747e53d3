#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace trevalo::json {

// The rule that tells a REST body's 400 from its 422:
// - Syntax / Eof: the text is not one well-formed JSON value within the limits: malformed or
//   truncated text, invalid UTF-8 or escapes, a number too large for a double, nesting deeper
//   than 127 levels ("recursion limit exceeded"), anything but white space after the value
//   ("trailing characters").
// - Data: well-formed JSON that a decoder refuses: missing, duplicate or unknown things, a value
//   of the wrong kind or out of range, an array form of a record that is too short ("invalid
//   length") or too long ("trailing characters"), a value matching no variant. Decoders raise
//   only Data errors, whatever their wording ("expected value" for a role that is a number).
enum class ErrorKind { Syntax, Eof, Data };

// 1-based line; column = bytes of that line up to and including the byte where the error was
// found: the offending byte of malformed text, the last byte of a refused scalar, the opening
// bracket of a refused array or object, the closing bracket for a missing field, the closing
// quote of a duplicate key. At the end of the input it is the last byte (0 when the input ends
// right after a line break, or is empty).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;
    Position position;
    // Where in the document the error lies: keys joined by ".", list positions in brackets
    // (`messages[0].role`); empty at the top level.
    std::string path;

    bool is_data() const { return kind == ErrorKind::Data; }
    bool is_syntax() const { return kind != ErrorKind::Data; }

    // "{path}: {message} at line L column C" (no path prefix when the path is empty).
    std::string to_string() const;
    // "{message} at line L column C", for readers that do not report paths.
    std::string without_path() const;

    // Called while an error travels out of a nested value, so the path is built only on failure.
    void prepend_key(std::string_view key);
    void prepend_index(std::size_t index);
};

// The result of every decoding step.
using Status = std::expected<void, Error>;

}  // namespace trevalo::json

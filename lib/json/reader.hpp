#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace trevalo::json {

// Documents nest at most this many arrays and objects; one more is "recursion limit exceeded".
inline constexpr std::uint32_t kMaxDepth = 127;

enum class Kind { Null, Boolean, Number, String, Array, Object };

// Integers without fraction or exponent that fit are kept exact; everything else is a double.
struct Number {
    enum class Type { Unsigned, Signed, Float };
    Type type = Type::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// One step of the pull reader: a whole scalar, or the opening bracket of an array or object.
struct Token {
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    // Valid until the next call on the reader (it may point into the reader's scratch buffer).
    std::string_view string;
};

// Pull reader over a complete document held in memory. It never recurses, so nesting depth
// costs no stack; the depth limit applies to values read and to values skipped alike.
//
// Usage: next() yields a value; after an Array token call next_element() until it returns
// false, reading one value after each true; after an Object token call next_key() until it
// returns nullopt, reading one value after each key.
class Reader {
  public:
    // The whole reader state; copying it back rewinds the reader to that point.
    struct Checkpoint {
        std::size_t offset = 0;
        std::size_t line = 1;
        std::size_t line_start = 0;
        std::uint32_t depth = 0;
        bool opened = false;
    };

    explicit Reader(std::string_view input) noexcept : input_(input) {}

    // Skips white space and tells what the next value is, without consuming it.
    std::expected<Kind, Error> peek() {
        if (skip_whitespace()) {
            const std::int8_t kind =
                kKindOfFirstByte[static_cast<unsigned char>(input_[state_.offset])];
            if (kind >= 0) return static_cast<Kind>(kind);
        }
        return std::unexpected(peek_error());
    }
    std::expected<Token, Error> next();
    std::expected<std::optional<std::string_view>, Error> next_key();
    std::expected<bool, Error> next_element();
    // The integer decoders' short way: a next value of plain digits (no sign, fraction or
    // exponent, no leading zero, at most 19 digits) of at most `max` is taken at once. Anything
    // else is left unconsumed for next(), which reads and reports it as usual.
    std::optional<std::uint64_t> take_plain_unsigned(std::uint64_t max) noexcept;
    // Skips one whole value, checking its syntax.
    Status skip();
    // Only white space may follow the top value.
    Status finish();

    Checkpoint checkpoint() const noexcept { return state_; }
    void restore(const Checkpoint& checkpoint) noexcept { state_ = checkpoint; }

    // True when `text` lies in the input itself and so outlives further reading.
    bool is_stable(std::string_view text) const noexcept;

    // Errors at the last byte consumed, at the next byte (peeked, not consumed), or at the
    // closing quote of the key last returned by next_key().
    Error error(ErrorKind kind, std::string message) const;
    Error error_at_next(ErrorKind kind, std::string message) const;
    Error error_at_key(ErrorKind kind, std::string message) const;
    // "invalid type: {what the token is}, expected {expected}", at the token's last byte.
    Error invalid_type(const Token& token, std::string_view expected) const;

  private:
    enum class Mode { Keep, Validate };

    // The kind of value that a byte starts, -1 for none.
    static constexpr auto kKindOfFirstByte = [] {
        std::array<std::int8_t, 256> kinds{};
        kinds.fill(-1);
        kinds['n'] = static_cast<std::int8_t>(Kind::Null);
        kinds['t'] = kinds['f'] = static_cast<std::int8_t>(Kind::Boolean);
        kinds['"'] = static_cast<std::int8_t>(Kind::String);
        kinds['['] = static_cast<std::int8_t>(Kind::Array);
        kinds['{'] = static_cast<std::int8_t>(Kind::Object);
        kinds['-'] = static_cast<std::int8_t>(Kind::Number);
        for (char digit = '0'; digit <= '9'; ++digit) {
            kinds[static_cast<unsigned char>(digit)] = static_cast<std::int8_t>(Kind::Number);
        }
        return kinds;
    }();

    // Why peek() found no value: the end of the input, or a byte that starts none.
    Error peek_error() const;

    Error error_at(std::size_t count, ErrorKind kind, std::string message) const;
    Error eof(std::string message) const;
    // Compact documents have no white space between tokens: the test for none is inline.
    bool skip_whitespace() noexcept {
        if (state_.offset < input_.size() &&
            static_cast<unsigned char>(input_[state_.offset]) > ' ') {
            return true;
        }
        return skip_whitespace_run();
    }
    bool skip_whitespace_run() noexcept;
    std::expected<Token, Error> next_value(Mode mode);
    std::expected<std::optional<std::string_view>, Error> next_key(Mode mode);
    std::expected<std::string_view, Error> scan_string(Mode mode);
    Status scan_escape(Mode mode);
    std::expected<std::uint32_t, Error> scan_hex4();
    std::expected<Number, Error> scan_number(Mode mode);
    Status scan_literal(std::string_view rest);
    Status open_container();

    std::string_view input_;
    Checkpoint state_;
    Position key_position_;
    std::string scratch_;
};

// How an "invalid type" message names a token: `integer `5``, `string "a"`, `map`, ...
std::string describe(const Token& token);

}  // namespace trevalo::json

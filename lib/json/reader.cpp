/*
 * Reads JSON from text held in memory, one value per call, checking syntax and UTF-8 on the way.
 * next() uses peek() to classify the first byte, then scans a literal, string or number, or just
 * enters a container whose contents the caller walks with next_element() or next_key(). The
 * scanners all advance state_.offset, and errors take their position from it. Nesting is kept only
 * as a depth and an opened flag, so the caller must remember which kind of container it is in.
 * skip() drives the same calls in Validate mode, which neither fills scratch_ nor converts
 * numbers.
 */
#include "json/reader.hpp"

#include "text/escape.hpp"
#include "text/hex.hpp"
#include "text/search.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <functional>
#include <system_error>

#include "json/writer.hpp"

namespace trevalo::json {

namespace {

// Where a string's plain run ends: its closing quote, an escape, a control character (refused)
// or the first byte of a multi-byte UTF-8 sequence (checked).
constexpr text::ByteClass kStringStops{
    .below = 0x20, .high = true, .named = {'"', '\\'}, .named_count = 2};

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// from_chars reports both overflow and underflow as out of range; JSON wants a tiny number read
// as zero and only a huge one refused. The decimal magnitude is estimated from the text, which
// is exact enough at the far ends of the double range where this matters.
bool magnitude_overflows(std::string_view text) {
    // scan_number() has already accepted the text, so it is not empty and a digit follows the
    // sign; the unchecked indexing here and after the exponent letter relies on that.
    std::size_t i = text.front() == '-' ? 1 : 0;
    long long magnitude = 0;
    if (text[i] == '0') {
        ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            // Zeros after the point lower the estimate: 0.001e400 gives -2 + 400 = 398, an
            // overflow, while 0.001e-400 gives -402, an underflow.
            while (i < text.size() && text[i] == '0') {
                --magnitude;
                ++i;
            }
        }
    } else {
        // Each integer digit counts one, so 123e400 gives 3 + 400 = 403. Fraction digits are not
        // counted.
        while (i < text.size() && is_digit(text[i])) {
            ++magnitude;
            ++i;
        }
    }
    std::size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
        ++e;
        bool negative = text[e] == '-';
        if (text[e] == '-' || text[e] == '+') ++e;
        long long exponent = 0;
        for (; e < text.size(); ++e) {
            // The exponent saturates at 1000000, so a very long run of digits cannot overflow the
            // arithmetic.
            exponent = std::min(exponent * 10 + (text[e] - '0'), 1000000LL);
        }
        magnitude += negative ? -exponent : exponent;
    }
    // The sign alone decides, because this is asked only after from_chars has found the number out
    // of range: 1e-400 gives 1 - 400 = -399 and is read as zero.
    return magnitude > 0;
}

}  // namespace

std::string describe(const Token& token) {
    switch (token.kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return fmt::format("boolean `{}`", token.boolean);
        case Kind::Number:
            switch (token.number.type) {
                case Number::Type::Unsigned:
                    return fmt::format("integer `{}`", token.number.u);
                case Number::Type::Signed:
                    return fmt::format("integer `{}`", token.number.i);
                case Number::Type::Float:
                    return fmt::format("floating point `{}`", format_f64(token.number.f));
            }
            // Reached only when the type is none of the three enumerators; the generic name at the
            // end then applies.
            break;
        case Kind::String: {
            std::string out = "string ";
            text::append_quoted<text::kMessageEscapes>(out, token.string);
            return out;
        }
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

bool Reader::is_stable(std::string_view text) const noexcept {
    // std::less orders pointers into unrelated buffers, which the built-in < does not guarantee;
    // text may well lie in scratch_ rather than in the input.
    std::less<const char*> before;
    return !before(text.data(), input_.data()) &&
           !before(input_.data() + input_.size(), text.data() + text.size());
}

Error Reader::error_at(std::size_t count, ErrorKind kind, std::string message) const {
    Position position;
    if (count >= state_.line_start) {
        position = {state_.line, count - state_.line_start};
    } else {
        // Only reachable for a byte before the current line: count lines from the start.
        std::string_view before = input_.substr(0, count);
        position.line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        std::size_t last_break = before.rfind('\n');
        // With the five bytes "ab\ncd" before the position, the last break is at 2, so the column
        // is 5 - 2 - 1 = 2.
        position.column = last_break == std::string_view::npos ? count : count - last_break - 1;
    }
    return Error{kind, std::move(message), position, {}};
}

Error Reader::error(ErrorKind kind, std::string message) const {
    return error_at(state_.offset, kind, std::move(message));
}

Error Reader::error_at_next(ErrorKind kind, std::string message) const {
    // The clamp keeps the position inside the input when nothing is left to point at.
    return error_at(std::min(state_.offset + 1, input_.size()), kind, std::move(message));
}

Error Reader::error_at_key(ErrorKind kind, std::string message) const {
    // key_position_ holds until another key is scanned, including one inside a nested object or
    // passed over by skip(), so the error must be built before that happens.
    return Error{kind, std::move(message), key_position_, {}};
}

Error Reader::eof(std::string message) const {
    // The position is the end of the input, wherever the scan stood when it ran out.
    return error_at(input_.size(), ErrorKind::Eof, std::move(message));
}

// Build this before reading on: the position comes from the current offset, and token.string may
// view scratch_, which a later string can overwrite.
Error Reader::invalid_type(const Token& token, std::string_view expected) const {
    return error(ErrorKind::Data,
                 fmt::format("invalid type: {}, expected {}", describe(token), expected));
}

// Returns true with the offset on a byte that is not white space, or false at the end of the
// input. This is the only place that consumes a newline, since strings refuse raw ones, so line
// and line_start need no upkeep elsewhere.
bool Reader::skip_whitespace_run() noexcept {
    while (state_.offset < input_.size()) {
        char c = input_[state_.offset];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++state_.offset;
        } else if (c == '\n') {
            ++state_.offset;
            ++state_.line;
            // Set after the offset has moved past the newline, so it names the first byte of the
            // new line.
            state_.line_start = state_.offset;
        } else {
            return true;
        }
    }
    return false;
}

Error Reader::peek_error() const {
    if (state_.offset >= input_.size()) return eof("EOF while parsing a value");
    return error_at_next(ErrorKind::Syntax, "expected value");
}

std::expected<Token, Error> Reader::next() {
    return next_value(Mode::Keep);
}

// On success the offset is just past the scalar, or just past the opening bracket. In Validate
// mode the token's kind is right, but a number stays at its default and a string is the raw text
// with its escapes undecoded.
std::expected<Token, Error> Reader::next_value(Mode mode) {
    auto kind = peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The token is built in the result itself and each step's failure returned at once: a
    // status held across the switch costs the construction of an error slot per value.
    std::expected<Token, Error> result(std::in_place);
    Token& token = *result;
    token.kind = *kind;
    switch (*kind) {
        case Kind::Null:
            // peek() has matched only the first letter; the rest of the word is still to be
            // checked.
            ++state_.offset;
            if (auto status = scan_literal("ull"); !status) {
                return std::unexpected(std::move(status.error()));
            }
            break;
        case Kind::Boolean:
            // The first letter has to be read before the offset moves past it.
            token.boolean = input_[state_.offset] == 't';
            ++state_.offset;
            if (auto status = scan_literal(token.boolean ? "rue" : "alse"); !status) {
                return std::unexpected(std::move(status.error()));
            }
            break;
        case Kind::String: {
            // scan_string() expects to start after the opening quote, whereas scan_number() starts
            // on the first byte of the number.
            ++state_.offset;
            auto text = scan_string(mode);
            if (!text) return std::unexpected(std::move(text.error()));
            token.string = *text;
            break;
        }
        case Kind::Number: {
            auto number = scan_number(mode);
            if (!number) return std::unexpected(std::move(number.error()));
            token.number = *number;
            break;
        }
        case Kind::Array:
        case Kind::Object:
            if (auto status = open_container(); !status) {
                return std::unexpected(std::move(status.error()));
            }
            break;
    }
    return result;
}

Status Reader::open_container() {
    // The bracket is consumed before the limit is tested, so the error points at the bracket that
    // went too deep. With a limit of 127, the 128th open bracket is refused.
    ++state_.offset;
    if (state_.depth >= kMaxDepth) {
        return std::unexpected(error(ErrorKind::Syntax, "recursion limit exceeded"));
    }
    ++state_.depth;
    // Tells the following next_key() or next_element() that no comma is due yet.
    state_.opened = true;
    return {};
}

// Only the letters of the word are checked, not what follows: for "nullx" this succeeds, and the x
// is refused by the next structural call or by finish().
Status Reader::scan_literal(std::string_view rest) {
    for (char expected : rest) {
        if (state_.offset >= input_.size()) {
            return std::unexpected(eof("EOF while parsing a value"));
        }
        if (input_[state_.offset] != expected) {
            return std::unexpected(error_at_next(ErrorKind::Syntax, "expected ident"));
        }
        ++state_.offset;
    }
    return {};
}

// Starts after the opening quote and ends past the closing one. The view returned points into the
// input, or into scratch_ once an escape was decoded, and the next decoded string overwrites
// scratch_.
std::expected<std::string_view, Error> Reader::scan_string(Mode mode) {
    const std::size_t start = state_.offset;
    const std::size_t size = input_.size();
    // Text without escapes is returned as a view of the input; the first escape moves the
    // text gathered so far into the scratch buffer.
    bool copied = false;
    std::size_t& pos = state_.offset;
    while (true) {
        const char* const begin = input_.data();
        const std::size_t run = static_cast<std::size_t>(
            text::find_first<kStringStops>(begin + pos, begin + size) - begin);
        // Before the first escape nothing needs copying, because start and pos already delimit the
        // text.
        if (copied) scratch_.append(begin + pos, run - pos);
        pos = run;
        if (pos >= size) return std::unexpected(eof("EOF while parsing a string"));

        auto c = static_cast<unsigned char>(input_[pos]);
        if (c == '"') {
            // The view is taken before pos steps over the quote, which would otherwise be counted
            // in its length.
            const std::string_view text =
                copied ? std::string_view(scratch_) : std::string_view(begin + start, pos - start);
            ++pos;
            return text;
        }
        if (c == '\\') {
            if (mode == Mode::Keep && !copied) {
                // assign() drops the previous string's contents. For the input ab\n this stores
                // "ab", and scan_escape() then appends the newline.
                scratch_.assign(input_.substr(start, pos - start));
                copied = true;
            }
            ++pos;
            if (auto escaped = scan_escape(copied ? Mode::Keep : Mode::Validate); !escaped) {
                return std::unexpected(std::move(escaped.error()));
            }
            continue;
        }
        if (c < 0x20) {
            return std::unexpected(
                error_at_next(ErrorKind::Syntax,
                              "control character (\\u0000-\\u001F) found while parsing a string"));
        }

        // A multi-byte UTF-8 sequence: only well-formed, shortest-form scalar values pass.
        std::size_t length = 0;
        // These bounds apply to the second byte only; later bytes always range from 0x80 to 0xBF.
        // Four lead bytes narrow them.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c == 0xE0) {
            length = 3;
            // After 0xE0 a smaller second byte would encode a value below U+0800, which has a
            // two-byte form.
            low = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            length = 3;
        } else if (c == 0xED) {
            length = 3;
            // After 0xED a larger second byte would encode a surrogate, U+D800 to U+DFFF.
            high = 0x9F;
        } else if (c == 0xF0) {
            length = 4;
            // After 0xF0 a smaller second byte would encode a value below U+10000, which has a
            // three-byte form.
            low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4;
        } else if (c == 0xF4) {
            length = 4;
            // After 0xF4 a larger second byte would pass U+10FFFF, the last code point.
            high = 0x8F;
        } else {
            // Left over are stray continuation bytes, 0xC0 and 0xC1, which could only start
            // overlong forms, and 0xF5 upwards.
            return std::unexpected(error_at_next(ErrorKind::Syntax, "invalid unicode code point"));
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Bytes are checked in order, so a sequence cut off by the end of the input is
            // reported as EOF only if the bytes present were valid.
            if (pos + k >= size) return std::unexpected(eof("EOF while parsing a string"));
            auto b = static_cast<unsigned char>(input_[pos + k]);
            bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!ok) {
                return std::unexpected(
                    error_at(pos + k + 1, ErrorKind::Syntax, "invalid unicode code point"));
            }
        }
        if (copied) scratch_.append(input_.substr(pos, length));
        pos += length;
    }
}

std::expected<std::uint32_t, Error> Reader::scan_hex4() {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
        if (state_.offset >= input_.size()) {
            return std::unexpected(eof("EOF while parsing a string"));
        }
        int digit = text::hex_digit_value(input_[state_.offset]);
        if (digit < 0) return std::unexpected(error_at_next(ErrorKind::Syntax, "invalid escape"));
        // The most significant digit comes first: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233, or
        // U+00E9.
        value = value * 16 + static_cast<std::uint32_t>(digit);
        ++state_.offset;
    }
    return value;
}

// Called with the backslash already consumed. Validate mode makes the same checks as Keep and only
// leaves scratch_ untouched.
Status Reader::scan_escape(Mode mode) {
    if (state_.offset >= input_.size()) return std::unexpected(eof("EOF while parsing a string"));
    char c = input_[state_.offset++];
    char simple = 0;
    switch (c) {
        case '"':
            simple = '"';
            break;
        case '\\':
            simple = '\\';
            break;
        case '/':
            simple = '/';
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            // The bad letter has been consumed, so error() rather than error_at_next() points at
            // it.
            return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
    }
    if (c != 'u') {
        if (mode == Mode::Keep) scratch_.push_back(simple);
        return {};
    }

    auto unit = scan_hex4();
    if (!unit) return std::unexpected(std::move(unit.error()));
    std::uint32_t cp = *unit;
    // A trailing surrogate is valid only as the second half of a pair, and that half is read
    // further down.
    if (text::is_trailing_surrogate(cp)) {
        return std::unexpected(error(ErrorKind::Syntax, "lone trailing surrogate in hex escape"));
    }
    if (text::is_leading_surrogate(cp)) {
        // A leading surrogate must be followed by the escape of a trailing one.
        for (char expected : {'\\', 'u'}) {
            if (state_.offset >= input_.size()) {
                return std::unexpected(eof("EOF while parsing a string"));
            }
            if (input_[state_.offset] != expected) {
                return std::unexpected(
                    error_at_next(ErrorKind::Syntax, "unexpected end of hex escape"));
            }
            ++state_.offset;
        }
        auto trailing = scan_hex4();
        if (!trailing) return std::unexpected(std::move(trailing.error()));
        // A second leading surrogate or an ordinary character is refused here as well.
        if (!text::is_trailing_surrogate(*trailing)) {
            return std::unexpected(
                error(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
        }
        cp = text::combine_surrogates(cp, *trailing);
    }
    if (mode == Mode::Keep) text::append_utf8(scratch_, cp);
    return {};
}

std::optional<std::uint64_t> Reader::take_plain_unsigned(std::uint64_t max) noexcept {
    // Nineteen digits always fit in 64 bits; a longer number takes the long way.
    constexpr std::size_t kMaxDigits = 19;
    // White space stays skipped even when nothing is taken, which does no harm because next()
    // would skip it too.
    if (!skip_whitespace()) return std::nullopt;
    const std::size_t start = state_.offset;
    const std::size_t end = std::min(input_.size(), start + kMaxDigits);
    std::size_t pos = start;
    std::uint64_t value = 0;
    for (; pos < end && is_digit(input_[pos]); ++pos) {
        value = value * 10 + static_cast<std::uint64_t>(input_[pos] - '0');
    }
    // Refuses a value with no leading digit, such as -5 or "a", and a leading zero as in 01; a
    // lone 0 passes.
    if (pos == start || (input_[start] == '0' && pos - start > 1) || value > max) {
        return std::nullopt;
    }
    if (pos < input_.size()) {
        const char next = input_[pos];
        // The number goes on past the digits read. For 12.5 the loop stops at the point, and
        // next() then reads the whole number from its start.
        if (is_digit(next) || next == '.' || next == 'e' || next == 'E') return std::nullopt;
    }
    // The offset moves only on success; the earlier returns leave the value unconsumed.
    state_.offset = pos;
    return value;
}

// Expects the offset on a minus sign or a digit, as peek() has established. The grammar is checked
// by hand first, then from_chars converts the accepted text.
std::expected<Number, Error> Reader::scan_number(Mode mode) {
    const std::size_t start = state_.offset;
    const std::size_t size = input_.size();
    std::size_t& pos = state_.offset;
    auto digits = [&] {
        while (pos < size && is_digit(input_[pos])) ++pos;
    };
    // Looks at the next byte without consuming it, so an error points at the byte that should have
    // been a digit.
    auto need_digit = [&]() -> Status {
        if (pos >= size) return std::unexpected(eof("EOF while parsing a value"));
        if (!is_digit(input_[pos])) {
            return std::unexpected(error_at_next(ErrorKind::Syntax, "invalid number"));
        }
        return {};
    };

    bool negative = input_[pos] == '-';
    if (negative) ++pos;
    if (auto ok = need_digit(); !ok) return std::unexpected(std::move(ok.error()));
    if (input_[pos] == '0') {
        ++pos;
        // A leading zero must stand alone: 01 is refused at the 1, while 0, 0.5 and 0e1 go on.
        if (pos < size && is_digit(input_[pos])) {
            return std::unexpected(error_at_next(ErrorKind::Syntax, "invalid number"));
        }
    } else {
        digits();
    }
    bool integer = true;
    if (pos < size && input_[pos] == '.') {
        ++pos;
        integer = false;
        if (auto ok = need_digit(); !ok) return std::unexpected(std::move(ok.error()));
        digits();
    }
    if (pos < size && (input_[pos] == 'e' || input_[pos] == 'E')) {
        ++pos;
        integer = false;
        if (pos < size && (input_[pos] == '+' || input_[pos] == '-')) ++pos;
        if (auto ok = need_digit(); !ok) return std::unexpected(std::move(ok.error()));
        digits();
    }
    Number number;
    // Validation ends with the grammar, so skip() passes over 1e999 while next() reports it as out
    // of range.
    if (mode == Mode::Validate) return number;

    std::string_view text = input_.substr(start, pos - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer) {
        // "-0" stays a float so that its sign survives.
        if (!negative) {
            // An integer too large for 64 bits falls through to the double: 18446744073709551615
            // stays exact, 18446744073709551616 does not.
            if (std::from_chars(first, last, number.u).ec == std::errc{}) return number;
        } else if (text != "-0" && std::from_chars(first, last, number.i).ec == std::errc{}) {
            number.type = Number::Type::Signed;
            return number;
        }
    }
    number.type = Number::Type::Float;
    auto [end, ec] = std::from_chars(first, last, number.f);
    if (ec == std::errc::result_out_of_range) {
        if (magnitude_overflows(text)) {
            return std::unexpected(error(ErrorKind::Syntax, "number out of range"));
        }
        // from_chars leaves its target unmodified when out of range, so the zero is stored
        // explicitly, with its sign: -1e-400 becomes -0.0.
        number.f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || end != last) {
        return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
    }
    return number;
}

std::expected<std::optional<std::string_view>, Error> Reader::next_key() {
    return next_key(Mode::Keep);
}

// Returns with the colon consumed and the value unread. The key may view scratch_, so a caller
// that needs it later must copy it before reading the value.
std::expected<std::optional<std::string_view>, Error> Reader::next_key(Mode mode) {
    if (!skip_whitespace()) return std::unexpected(eof("EOF while parsing an object"));
    char c = input_[state_.offset];
    if (c == '}') {
        ++state_.offset;
        --state_.depth;
        // Needed for an empty object, where the flag is still set: after the {} in [{},1] the
        // array must again insist on a comma.
        state_.opened = false;
        return std::nullopt;
    }
    // The flag is set only straight after the opening bracket, so the first key needs no comma; in
    // {,"a":1} the comma itself is refused as a key.
    if (!state_.opened) {
        if (c != ',') {
            return std::unexpected(error_at_next(ErrorKind::Syntax, "expected `,` or `}`"));
        }
        ++state_.offset;
        if (!skip_whitespace()) return std::unexpected(eof("EOF while parsing an object"));
        c = input_[state_.offset];
        if (c == '}') return std::unexpected(error_at_next(ErrorKind::Syntax, "trailing comma"));
    }
    state_.opened = false;
    if (c != '"') return std::unexpected(error_at_next(ErrorKind::Syntax, "key must be a string"));
    ++state_.offset;
    auto key = scan_string(mode);
    if (!key) return std::unexpected(std::move(key.error()));
    // Recorded before white space is skipped, since a newline ahead of the colon would change the
    // line.
    key_position_ = {state_.line, state_.offset - state_.line_start};
    if (!skip_whitespace()) return std::unexpected(eof("EOF while parsing an object"));
    if (input_[state_.offset] != ':') {
        return std::unexpected(error_at_next(ErrorKind::Syntax, "expected `:`"));
    }
    ++state_.offset;
    return std::optional<std::string_view>(*key);
}

// Returns true with the element still unread; the caller must read or skip it before calling
// again.
std::expected<bool, Error> Reader::next_element() {
    if (!skip_whitespace()) return std::unexpected(eof("EOF while parsing a list"));
    char c = input_[state_.offset];
    if (c == ']') {
        ++state_.offset;
        --state_.depth;
        state_.opened = false;
        return false;
    }
    if (!state_.opened) {
        if (c != ',') {
            return std::unexpected(error_at_next(ErrorKind::Syntax, "expected `,` or `]`"));
        }
        ++state_.offset;
        if (!skip_whitespace()) return std::unexpected(eof("EOF while parsing a list"));
        if (input_[state_.offset] == ']') {
            return std::unexpected(error_at_next(ErrorKind::Syntax, "trailing comma"));
        }
    }
    // Cleared before the element is read, as the element may be a container that sets the flag for
    // itself. In [,1] the comma is left in place and peek() then refuses it.
    state_.opened = false;
    return true;
}

Status Reader::skip() {
    // The value is over once the depth is back at this level, so skip() also works deep inside a
    // document.
    const std::uint32_t base = state_.depth;
    // Which open containers are objects, by depth; the depth limit bounds the set.
    std::bitset<kMaxDepth + 1> objects;
    auto token = next_value(Mode::Validate);
    while (true) {
        if (!token) return std::unexpected(std::move(token.error()));
        if (token->kind == Kind::Array || token->kind == Kind::Object) {
            // Written on every opening, so a bit left by an earlier container at the same depth
            // does no harm.
            objects[state_.depth] = token->kind == Kind::Object;
        }
        bool more = false;
        // Moves to the next value to read, closing each container that ends on the way. In
        // [1,{"a":2}] the 2 is followed by next_key() closing the object and next_element()
        // closing the array, which ends the skip.
        while (!more && state_.depth > base) {
            if (objects[state_.depth]) {
                auto key = next_key(Mode::Validate);
                if (!key) return std::unexpected(std::move(key.error()));
                more = key->has_value();
            } else {
                auto element = next_element();
                if (!element) return std::unexpected(std::move(element.error()));
                more = *element;
            }
        }
        if (!more) return {};
        token = next_value(Mode::Validate);
    }
}

Status Reader::finish() {
    // Only the remaining bytes are examined, not the depth, so the caller must have walked its
    // containers to their end.
    if (skip_whitespace()) {
        return std::unexpected(error_at_next(ErrorKind::Syntax, "trailing characters"));
    }
    return {};
}

}  // namespace trevalo::json

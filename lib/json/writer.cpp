#include "json/writer.hpp"

#include "text/concat.hpp"
#include "text/escape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace trevalo::json {

namespace {

// The powers of ten that a double holds exactly.
constexpr auto kExactPowersOfTen = [] {
    std::array<double, 23> powers{};
    double power = 1;
    for (double& entry : powers) {
        entry = power;
        power *= 10;
    }
    return powers;
}();

// The fixed notation of a double with the fewest fractional digits, for the usual values of a
// few significant digits (costs, probabilities); false leaves the value to `to_chars`, whose
// shortest form costs some 600 instructions a number. The text of k fractional digits stands
// for digits / 10^k, and with the digits below 2^50 and 10^k exact, reading it back is one
// correctly rounded division: the test below is exact. The value's rounding interval is then
// narrower than a quarter of 10^-k, so it holds at most one such decimal, and the value scaled
// by 10^k lies within a quarter of it: rounding the product finds it, and the first k that
// reads back is the one `to_chars` would write.
bool append_fixed_short(std::string& out, double value) {
    constexpr double kDigitsLimit = 0x1p50;
    const double magnitude = std::fabs(value);
    for (std::size_t k = 0; k < kExactPowersOfTen.size(); ++k) {
        const double scaled = magnitude * kExactPowersOfTen[k];
        if (scaled >= kDigitsLimit) return false;
        if (scaled < 0.5) continue;  // no digit yet: the leading zeros of a small value
        const auto digits = static_cast<std::uint64_t>(scaled + 0.5);
        if (static_cast<double>(digits) / kExactPowersOfTen[k] != magnitude) continue;

        // The digits, zero-padded to one more than k, with the point moved in before the last
        // k (or ".0" after them all), appended at once.
        std::array<char, 48> buffer;
        char* const number = buffer.data() + 24;
        char* end = std::to_chars(number, buffer.data() + buffer.size() - 2, digits).ptr;
        char* begin = number;
        while (end - begin <= static_cast<std::ptrdiff_t>(k)) *--begin = '0';
        if (std::signbit(value)) *--begin = '-';
        if (k == 0) {
            *end++ = '.';
            *end++ = '0';
        } else {
            char* const point = end - k;
            std::memmove(point + 1, point, k);
            *point = '.';
            ++end;
        }
        out.append(begin, end);
        return true;
    }
    return false;
}

// Formats into a buffer of its own and appends once: a float's text never needs more than 32
// bytes, and the exponent is mended in place.
template <class Float>
void append_shortest(std::string& out, Float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buffer;
    const Float magnitude = std::fabs(value);
    const bool fixed = magnitude == 0 || (magnitude >= Float(1e-5) && magnitude < Float(1e16));
    if constexpr (std::is_same_v<Float, double>) {
        if (fixed && magnitude != 0 && append_fixed_short(out, value)) return;
    }
    const auto format = fixed ? std::chars_format::fixed : std::chars_format::scientific;
    char* const begin = buffer.data();
    char* end = std::to_chars(begin, begin + buffer.size() - 2, value, format).ptr;
    if (fixed) {
        if (std::find(begin, end, '.') == end) {
            *end++ = '.';
            *end++ = '0';
        }
        out.append(begin, end);
        return;
    }
    // "1e+20" -> "1e20", "1e-07" -> "1e-7".
    char* const e = std::find(begin, end, 'e');
    char* at = e + 1;
    const bool negative = *at == '-';
    at += (*at == '-' || *at == '+') ? 1 : 0;
    while (at + 1 < end && *at == '0') ++at;
    char* write = e + 1;
    if (negative) *write++ = '-';
    write = std::copy(at, end, write);
    out.append(begin, write);
}

template <class Float>
std::string format_shortest(Float value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

}  // namespace

std::string format_f32(float value) {
    return format_shortest(value);
}
std::string format_f64(double value) {
    return format_shortest(value);
}

void append_string(std::string& out, std::string_view text) {
    text::append_quoted<text::kJsonEscapes>(out, text);
}

void Writer::before_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

bool Writer::is_plain_key(std::string_view name) {
    const char* const end = name.data() + name.size();
    return text::find_escape<text::kJsonEscapes>(name.data(), end) == end;
}

void Writer::key(std::string_view name) {
    if (is_plain_key(name)) {
        text::append_framed(out_, need_comma_ ? ",\"" : "\"", name, "\":");
    } else {
        if (need_comma_) out_.push_back(',');
        append_string(out_, name);
        out_.push_back(':');
    }
    need_comma_ = false;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::string(std::string_view value) {
    before_value();
    append_string(out_, value);
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    std::array<char, 24> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    std::array<char, 24> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
}

void Writer::f32(float value) {
    before_value();
    append_shortest(out_, value);
}

void Writer::f64(double value) {
    before_value();
    append_shortest(out_, value);
}

void Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace trevalo::json

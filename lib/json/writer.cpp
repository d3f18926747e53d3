#include "json/writer.hpp"

#include "text/concat.hpp"
#include "text/escape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace trevalo::json {

namespace {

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

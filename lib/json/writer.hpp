#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/escape.hpp"

namespace trevalo::json {

// Shortest decimal text that reads back as the same value; whole values keep ".0" (1 -> "1.0"),
// magnitudes outside [1e-5, 1e16) use an exponent ("1e20"); "null" when not finite.
std::string format_f32(float value);
std::string format_f64(double value);

// Appends `text` as a JSON string: only `"`, `\` and control characters are escaped.
void append_string(std::string& out, std::string_view text);

// A key the code itself declares (a record's field name), framed once, when the program is
// compiled, as `,"name":`: the writer puts it out with one append, leaving out the comma where
// none goes, and with no escape check. A name that would need escaping, or is longer than
// kMaxName, does not compile.
class DeclaredKey {
  public:
    static constexpr std::size_t kMaxName = 40;

    consteval explicit DeclaredKey(std::string_view name) : size_(name.size() + 4) {
        if (name.size() > kMaxName) too_long();
        std::size_t at = 0;
        framed_[at++] = ',';
        framed_[at++] = '"';
        for (const char c : name) {
            if (text::kJsonEscapes.escapes(static_cast<unsigned char>(c))) needs_escaping();
            framed_[at++] = c;
        }
        framed_[at++] = '"';
        framed_[at] = ':';
    }

    constexpr std::string_view name() const noexcept { return {framed_.data() + 2, size_ - 4}; }
    // `,"name":`
    constexpr std::string_view framed() const noexcept { return {framed_.data(), size_}; }

  private:
    // Not constexpr: reaching either one stops the compilation with its name in the message.
    static void too_long();
    static void needs_escaping();

    std::array<char, kMaxName + 4> framed_{};
    std::size_t size_;
};

// Compact JSON into one growing buffer. Separators are placed by the writer itself, so nested
// writers (a record inside a list inside a record) only state keys and values.
class Writer {
  public:
    explicit Writer(std::string& out) noexcept : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void declared_key(const DeclaredKey& key) {
        const std::size_t skipped = need_comma_ ? 0 : 1;
        const std::string_view framed = key.framed();
        out_.append(framed.data() + skipped, framed.size() - skipped);
        need_comma_ = false;
    }

    void null();
    void boolean(bool value);
    void string(std::string_view value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void f32(float value);
    void f64(double value);
    // A complete JSON value that is already encoded.
    void raw(std::string_view json);

    std::string& buffer() noexcept { return out_; }

  private:
    void before_value();
    static bool is_plain_key(std::string_view name);

    std::string& out_;
    bool need_comma_ = false;
};

}  // namespace trevalo::json

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trevalo::json {

// Shortest decimal text that reads back as the same value; whole values keep ".0" (1 -> "1.0"),
// magnitudes outside [1e-5, 1e16) use an exponent ("1e20"); "null" when not finite.
std::string format_f32(float value);
std::string format_f64(double value);

// Appends `text` as a JSON string: only `"`, `\` and control characters are escaped.
void append_string(std::string& out, std::string_view text);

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
    // A key the code itself declares (a record's field name): plain, so written without the
    // escape check `key` makes of keys that may come from outside.
    void declared_key(std::string_view name);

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
    void plain_key(std::string_view name);

    std::string& out_;
    bool need_comma_ = false;
};

}  // namespace trevalo::json

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo::http {

// Optional whitespace inside a field value.
constexpr bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Header fields in the order they were received or added. Names compare
// case-insensitively; a name may occur more than once.
class Headers {
  public:
    using Field = std::pair<std::string, std::string>;

    // The first value of `name`.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const noexcept { return get(name).has_value(); }

    // Adds a field after the existing ones, keeping any of the same name.
    void append(std::string name, std::string value);
    // Replaces every field of `name` by one field.
    void set(std::string name, std::string value);
    // Removes every field of `name`; returns how many were removed.
    std::size_t erase(std::string_view name);
    // Room for `count` fields without growing.
    void reserve(std::size_t count) { fields_.reserve(count); }

    const std::vector<Field>& fields() const noexcept { return fields_; }
    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }

  private:
    std::vector<Field> fields_;
};

}  // namespace trevalo::http

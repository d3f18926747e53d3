#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/expects.hpp"

namespace trevalo::http {

// Optional whitespace inside a field value.
constexpr bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Header fields in the order they were received or added. Names compare
// case-insensitively; a name may occur more than once.
//
// The names and values share one buffer, so that a request's fields cost one allocation
// rather than one for each name or value too long to be held inline. The views handed out
// stay valid until the headers change.
class Headers {
  public:
    using Field = std::pair<std::string_view, std::string_view>;

    // Walks the fields in order; each is a pair of views into the buffer.
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Field;

        Iterator() = default;

        Field operator*() const noexcept { return headers_->field(index_); }
        Iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.index_ == b.index_;
        }

      private:
        friend class Headers;
        Iterator(const Headers* headers, std::size_t index) noexcept
            : headers_(headers), index_(index) {}

        const Headers* headers_ = nullptr;
        std::size_t index_ = 0;
    };

    // The fields as a range: `for (const auto& [name, value] : headers.fields())`.
    class Fields {
      public:
        Iterator begin() const noexcept { return {headers_, 0}; }
        Iterator end() const noexcept { return {headers_, headers_->size()}; }

      private:
        friend class Headers;
        explicit Fields(const Headers* headers) noexcept : headers_(headers) {}
        const Headers* headers_;
    };

    // The first value of `name`.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const noexcept { return get(name).has_value(); }

    // Adds a field after the existing ones, keeping any of the same name.
    void append(std::string_view name, std::string_view value);
    // Replaces every field of `name` by one field.
    void set(std::string_view name, std::string_view value);
    // Removes every field of `name`; returns how many were removed.
    std::size_t erase(std::string_view name);
    // Room for `count` fields of `bytes` bytes of names and values in all without growing.
    void reserve(std::size_t count, std::size_t bytes) {
        slots_.reserve(count);
        text_.reserve(bytes);
    }

    Fields fields() const noexcept { return Fields(this); }
    // The field at `index`, below size().
    Field field(std::size_t index) const noexcept {
        TREVALO_EXPECTS(index < slots_.size(), "a header field past the last one");
        return field(slots_[index]);
    }
    std::size_t size() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return slots_.empty(); }

  private:
    // Where a field's name lies in text_, its value right after it: offsets, not pointers, so
    // that a copy or a move of the headers keeps them.
    struct Slot {
        std::size_t name_at = 0;
        std::size_t name_size = 0;
        std::size_t value_size = 0;
    };

    Field field(const Slot& slot) const noexcept {
        const char* const name = text_.data() + slot.name_at;
        return {{name, slot.name_size}, {name + slot.name_size, slot.value_size}};
    }

    enum class Replace { None, SameName };
    void add(std::string_view name, std::string_view value, Replace replace);

    // Whether `text` views this object's own buffer, which a change may move.
    bool views_own_text(std::string_view text) const noexcept;

    std::string text_;
    std::vector<Slot> slots_;
};

}  // namespace trevalo::http

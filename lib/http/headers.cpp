/*
 * Stores fields as slots of offsets into one text buffer, so lookups scan the slots in order and
 * build views on the fly. Both ways of adding a field end in one function, which erases first when
 * replacing and then writes at the end of the buffer.
 */
#include "http/headers.hpp"

#include "text/ascii.hpp"

#include <functional>

namespace trevalo::http {

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
    for (const Slot& slot : slots_) {
        if (text::iequals(field(slot).first, name)) return field(slot).second;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Slot& slot : slots_) {
        if (text::iequals(field(slot).first, name)) values.push_back(field(slot).second);
    }
    return values;
}

// Tests two half-open ranges for overlap, so a partial overlap counts and empty text does not.
// std::less orders pointers into unrelated buffers, which a plain `<` does not guarantee.
bool Headers::views_own_text(std::string_view text) const noexcept {
    std::less<const char*> before;
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    return !text.empty() && before(text.data(), end) && before(begin, text.data() + text.size());
}

void Headers::append(std::string_view name, std::string_view value) {
    add(name, value, Replace::None);
}

void Headers::set(std::string_view name, std::string_view value) {
    add(name, value, Replace::SameName);
}

void Headers::add(std::string_view name, std::string_view value, Replace replace) {
    if (views_own_text(name) || views_own_text(value)) {
        // Erasing or growing would move the bytes they view: they are copied first.
        const std::string name_copy(name);
        const std::string value_copy(value);
        // Recurses once only, as the copies lie outside the buffer.
        add(name_copy, value_copy, replace);
        return;
    }
    if (replace == Replace::SameName) erase(name);
    // The offset is taken before the text grows: with 10 bytes held, "vary" and "origin" give the
    // slot 10, 4, 6.
    slots_.push_back({text_.size(), name.size(), value.size()});
    text_.reserve(text_.size() + name.size() + value.size());
    text_.append(name);
    text_.append(value);
}

std::size_t Headers::erase(std::string_view name) {
    std::size_t kept = 0;
    for (const Slot& slot : slots_) {
        // Compacts in place: `kept` never passes the slot being read, so no unread slot is
        // overwritten.
        if (!text::iequals(field(slot).first, name)) slots_[kept++] = slot;
    }
    const std::size_t removed = slots_.size() - kept;
    if (removed == 0) return 0;
    slots_.resize(kept);
    // The removed fields' bytes are dropped at once, so that setting a field again and again
    // does not grow the buffer.
    std::string text;
    text.reserve(text_.size());
    for (Slot& slot : slots_) {
        const std::size_t at = text.size();
        // Name and value are adjacent, so one copy moves both. With fields of 10, 8 and 5 bytes,
        // removing the second moves the third from 18 to 10.
        text.append(text_, slot.name_at, slot.name_size + slot.value_size);
        slot.name_at = at;
    }
    text_ = std::move(text);
    return removed;
}

}  // namespace trevalo::http

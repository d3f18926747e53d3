#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trevalo::text {

// Appends the parts with one growth of `out` and one copy of each: a header line's name,
// separator, value and line break cost one append instead of four.
inline void append_all(std::string& out, std::initializer_list<std::string_view> parts) {
    const std::size_t at = out.size();
    std::size_t size = at;
    for (const std::string_view part : parts) size += part.size();
    // The size is returned as computed here: libstdc++ 12 hands the operation the capacity it
    // grew to, not the size asked for.
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t) noexcept {
        char* next = buffer + at;
        for (const std::string_view part : parts) {
            if (!part.empty()) std::memcpy(next, part.data(), part.size());
            next += part.size();
        }
        return size;
    });
}

// The parts joined in one string, allocated once at its final size (`a + std::string(b)` makes a
// temporary and may grow again).
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string joined;
    append_all(joined, parts);
    return joined;
}

// Appends `open`, `text` and `close` with one growth of `out` and one copy of `text`: the quotes
// and separators that writers put around a name or a value cost no call of their own.
inline void append_framed(std::string& out, std::string_view open, std::string_view text,
                          std::string_view close) {
    const std::size_t at = out.size();
    const std::size_t size = at + open.size() + text.size() + close.size();
    // The size is returned as computed here: libstdc++ 12 hands the operation the capacity it
    // grew to, not the size asked for.
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t) noexcept {
        char* next = buffer + at;
        for (const char c : open) *next++ = c;
        if (!text.empty()) std::memcpy(next, text.data(), text.size());
        next += text.size();
        for (const char c : close) *next++ = c;
        return size;
    });
}

}  // namespace trevalo::text

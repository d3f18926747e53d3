#pragma once

// Searches over protocol text that stay vectorised. libstdc++'s `find_first_of` calls `memchr`
// once per byte of the text searched, and `find` of a string once per occurrence of its first
// character: both cost far more than the scan itself on long event streams and JSON.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace trevalo::text {

// The position of the first carriage return or line feed at or after `from`; npos when none.
inline std::size_t find_line_break(std::string_view text, std::size_t from = 0) noexcept {
    if (from >= text.size()) return std::string_view::npos;
    const char* const begin = text.data() + from;
    const std::size_t length = text.size() - from;
    const auto* line_feed = static_cast<const char*>(std::memchr(begin, '\n', length));
    const std::size_t before_feed =
        line_feed ? static_cast<std::size_t>(line_feed - begin) : length;
    const auto* carriage_return = static_cast<const char*>(std::memchr(begin, '\r', before_feed));
    const char* const found = carriage_return ? carriage_return : line_feed;
    return found ? static_cast<std::size_t>(found - text.data()) : std::string_view::npos;
}

// Whether `needle` occurs in `text`.
inline bool contains(std::string_view text, std::string_view needle) noexcept {
    if (needle.empty()) return true;
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// A set of bytes for `find_first_in`, tested by table: libstdc++'s `find_first_of` calls
// `memchr` on the set once per byte of the text searched.
class ByteSet {
  public:
    consteval explicit ByteSet(std::string_view bytes) {
        for (const char byte : bytes) members_[static_cast<unsigned char>(byte)] = true;
    }
    constexpr bool contains(char byte) const noexcept {
        return members_[static_cast<unsigned char>(byte)];
    }

  private:
    std::array<bool, 256> members_{};
};

// The position of the first byte of `text` in `set`; npos when none is.
inline std::size_t find_first_in(std::string_view text, const ByteSet& set) noexcept {
    const auto found =
        std::find_if(text.begin(), text.end(), [&](char byte) { return set.contains(byte); });
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

// Tests of eight bytes at once (one 64-bit word), for scans that mostly pass over plain text.
// Each is nonzero when some byte of the word may match; a match may also flag the bytes above it,
// so the caller finds the exact byte with a byte-wise test.
namespace word {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load(const char* at) noexcept {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Some byte is below `limit` (at most 0x80).
constexpr std::uint64_t has_byte_below(std::uint64_t value, unsigned char limit) noexcept {
    return (value - kOnes * limit) & ~value & kHighBits;
}

// Some byte equals `byte`.
constexpr std::uint64_t has_byte(std::uint64_t value, unsigned char byte) noexcept {
    return has_byte_below(value ^ (kOnes * byte), 1);
}

// Some byte is 0x80 or above.
constexpr std::uint64_t has_high_byte(std::uint64_t value) noexcept {
    return value & kHighBits;
}

}  // namespace word

// The first byte in [at, end) for which `stops` holds, or `end`. Eight bytes at a time are passed
// over while `may_stop` (a word test above) finds nothing in them.
template <class WordTest, class ByteTest>
const char* find_first(const char* at, const char* end, WordTest may_stop, ByteTest stops) {
    while (end - at >= 8 && !may_stop(word::load(at))) at += 8;
    return std::find_if(at, end, stops);
}

}  // namespace trevalo::text

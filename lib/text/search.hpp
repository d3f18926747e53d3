#pragma once

// Searches over protocol text that stay vectorised. libstdc++'s `find_first_of` calls `memchr`
// once per byte of the text searched, and `find` of a string once per occurrence of its first
// character: both cost far more than the scan itself on long event streams and JSON.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    if (needle.size() > text.size()) return false;
    const char* const data = text.data();
    const std::size_t last = needle.size() - 1;
    const std::size_t starts = text.size() - last;  // the places the needle may begin
    std::size_t at = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: those whose first and last byte match the needle's are compared
    // whole. glibc's memmem prepares its two-way search at each call, which costs more than the
    // whole scan of a short text.
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i final = _mm_set1_epi8(needle.back());
    for (; at + 16 <= starts; at += 16) {
        const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + last));
        auto candidates = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, final))));
        for (; candidates != 0; candidates &= candidates - 1) {
            const char* const place = data + at + std::countr_zero(candidates);
            if (std::memcmp(place, needle.data(), needle.size()) == 0) return true;
        }
    }
#endif
    for (; at < starts; ++at) {
        if (data[at] == needle.front() && std::memcmp(data + at, needle.data(), needle.size()) == 0)
            return true;
    }
    return false;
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

// A class of bytes that a scan stops at: every byte below `below` (0 for none; at most 0x80),
// every byte from 0x80 up when `high` holds, and the first `named_count` bytes of `named`.
struct ByteClass {
    unsigned char below = 0;
    bool high = false;
    std::array<unsigned char, 4> named{};
    std::size_t named_count = 0;

    constexpr bool contains(unsigned char byte) const noexcept {
        if (byte < below || (high && byte >= 0x80)) return true;
        for (std::size_t i = 0; i < named_count; ++i) {
            if (named[i] == byte) return true;
        }
        return false;
    }
};

// Tests of eight bytes at once (one 64-bit word), where the target has no 16-byte vectors. Each
// is nonzero when some byte of the word may match; a match may also flag the bytes above it,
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

// Some byte may be of `Class`.
template <ByteClass Class>
constexpr bool may_hold(std::uint64_t value) noexcept {
    std::uint64_t found = 0;
    if constexpr (Class.below > 0) found |= has_byte_below(value, Class.below);
    if constexpr (Class.high) found |= has_high_byte(value);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((found |= has_byte(value, Class.named[I])), ...);
    }
    (std::make_index_sequence<Class.named_count>{});
    return found != 0;
}

}  // namespace word

namespace detail {

#if defined(__SSE2__)
// One bit for each of the 16 bytes of `block` that is of `Class`, the first byte in bit 0.
template <ByteClass Class>
unsigned class_mask(__m128i block) noexcept {
    static_assert(Class.below <= 0x80 && Class.named_count <= Class.named.size());
    __m128i found = _mm_setzero_si128();
    if constexpr (Class.below > 0 && Class.below < 0x80 && Class.high) {
        // As signed bytes, those from 0x80 up are negative: one comparison finds both.
        found = _mm_cmplt_epi8(block, _mm_set1_epi8(static_cast<char>(Class.below)));
    } else if constexpr (Class.below > 0) {
        const __m128i last = _mm_set1_epi8(static_cast<char>(Class.below - 1));
        found = _mm_cmpeq_epi8(_mm_min_epu8(block, last), block);
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((found = _mm_or_si128(
              found, _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(Class.named[I]))))),
         ...);
    }
    (std::make_index_sequence<Class.named_count>{});
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(found));
    if constexpr (Class.high && (Class.below == 0 || Class.below == 0x80)) {
        mask |= static_cast<unsigned>(_mm_movemask_epi8(block));
    }
    return mask;
}

// The first byte of the 16 from `at` (`count` of them in the text) that is of `Class` and for
// which `stops` holds; nullptr when none is.
template <ByteClass Class, class ByteTest>
const char* first_in_block(const char* at, __m128i block, std::size_t count, ByteTest& stops) {
    unsigned mask = class_mask<Class>(block);
    if (count < 16) mask &= (1U << count) - 1;
    for (; mask != 0; mask &= mask - 1) {
        const char* const candidate = at + std::countr_zero(mask);
        if (stops(*candidate)) return candidate;
    }
    return nullptr;
}
#endif

}  // namespace detail

// The first byte in [at, end) of `Class` for which `stops` holds (every byte of it when no test is
// given), or `end`. Sixteen bytes at a time are passed over where the target has SSE2, eight
// where it has not; the bytes of `Class` found on the way are offered to `stops`, so a class that
// holds more than the bytes wanted only costs a test of each extra one met.
template <ByteClass Class, class ByteTest>
const char* find_first(const char* at, const char* end, ByteTest stops) {
#if defined(__SSE2__)
    for (; end - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        if (const char* found = detail::first_in_block<Class>(at, block, 16, stops)) return found;
    }
    if (at == end) return end;
    // The last few bytes, copied into a block of their own so that nothing past `end` is read.
    const auto count = static_cast<std::size_t>(end - at);
    alignas(16) char tail[16] = {};
    std::memcpy(tail, at, count);
    const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    const char* const found = detail::first_in_block<Class>(tail, block, count, stops);
    return found ? at + (found - tail) : end;
#else
    while (end - at >= 8 && !word::may_hold<Class>(word::load(at))) at += 8;
    return std::find_if(at, end, [&](char byte) {
        return Class.contains(static_cast<unsigned char>(byte)) && stops(byte);
    });
#endif
}

template <ByteClass Class>
const char* find_first(const char* at, const char* end) {
    return find_first<Class>(at, end, [](char) { return true; });
}

}  // namespace trevalo::text

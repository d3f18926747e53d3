/*
 * Converts IPv4 and IPv6 text to a family tag plus network-order bytes and back to one canonical
 * text, hashes those bytes, and picks a request's client address from two header values. Parsing
 * splits on the presence of a colon: text without one goes to the dotted-decimal reader, the rest
 * to the IPv6 reader, which reuses the dotted reader for an embedded IPv4 tail. Failure is an
 * empty optional at each level, so client_ip() can simply move on to its second header. The IPv6
 * helpers write into zero-filled arrays and rely on that for the groups "::" leaves out.
 */
#include "middleware/ip_address.hpp"

#include <cstring>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/hex.hpp"

namespace trevalo::middleware {
namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Reads at most three digits per number, so value cannot exceed 999 before the range check. A
// fourth digit is left unread and then fails as a missing dot or as trailing text: "1234.1.1.1"
// stops at the "4".
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) noexcept {
    std::array<std::uint8_t, 4> octets{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        // A lone "0" passes because only numbers of two or three digits are tested; "01" and "00"
        // are refused, so no text can be taken for octal.
        if (digits > 1 && text[start] == '0') return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return octets;
}

// Reads ':'-separated groups of 1-4 hex digits, of which the last may be an IPv4 address (two
// groups), into `out`. Returns how many groups were written, or nothing on a syntax error or when
// there are more than `max_groups`.
std::optional<std::size_t> parse_groups(std::string_view text, std::uint8_t* out,
                                        std::size_t max_groups) noexcept {
    // Either side of "::" may be empty, as both are in "::" itself; without this case the empty
    // item below would count as a syntax error.
    if (text.empty()) return 0;
    std::size_t groups = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = std::min(text.find(':', pos), text.size());
        const std::string_view item = text.substr(pos, end - pos);
        // Only the last item may be dotted. A dotted item with more text after it falls through to
        // the hex path and is refused there.
        if (end == text.size() && item.find('.') != std::string_view::npos) {
            if (groups + 2 > max_groups) return std::nullopt;
            const auto v4 = parse_v4(item);
            if (!v4) return std::nullopt;
            std::memcpy(out + 2 * groups, v4->data(), 4);
            return groups + 2;
        }
        // An empty item means a stray single colon, as in ":1" or "1:". The group limit is tested
        // before the write, which keeps out within the caller's sixteen bytes.
        if (item.empty() || item.size() > 4 || groups + 1 > max_groups) return std::nullopt;
        unsigned value = 0;
        for (const char c : item) {
            const int digit = text::hex_digit_value(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        // High byte first: "1f90" gives 0x1f, then 0x90.
        out[2 * groups] = static_cast<std::uint8_t>(value >> 8);
        out[2 * groups + 1] = static_cast<std::uint8_t>(value & 0xff);
        ++groups;
        if (end == text.size()) return groups;
        pos = end + 1;
    }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) noexcept {
    std::array<std::uint8_t, 16> octets{};
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        const auto groups = parse_groups(text, octets.data(), 8);
        if (!groups || *groups != 8) return std::nullopt;
        return octets;
    }
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    // A second "::" would leave the length of each gap undecided, so it is refused.
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    // The head cannot end in an IPv4 address; only the tail carries one.
    if (head.find('.') != std::string_view::npos) return std::nullopt;
    // "::" stands for at least one zero group, so seven groups at most are written out.
    std::array<std::uint8_t, 16> head_octets{};
    std::array<std::uint8_t, 16> tail_octets{};
    const auto head_groups = parse_groups(head, head_octets.data(), 7);
    if (!head_groups) return std::nullopt;
    // The tail gets only what the head left of the seven, so the two copies below cannot overlap.
    // After seven head groups the limit is 0, which only an empty tail meets.
    const auto tail_groups = parse_groups(tail, tail_octets.data(), 7 - *head_groups);
    if (!tail_groups) return std::nullopt;
    std::memcpy(octets.data(), head_octets.data(), 2 * *head_groups);
    // The tail is aligned to the end. In "fe80::1" the head fills bytes 0-1, the tail lands at
    // offset 16 - 2 = 14, and the bytes between stay zero.
    std::memcpy(octets.data() + 16 - 2 * *tail_groups, tail_octets.data(), 2 * *tail_groups);
    return octets;
}

bool visible_ascii(std::string_view text) noexcept {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

// Each step can be undone (a shift folded in by xor, or a wrapping multiply by an odd constant),
// so different inputs never give the same 64-bit result.
std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

}  // namespace

// The twelve unused bytes stay zero. The defaulted equality compares all sixteen, so leftovers
// there would make equal IPv4 addresses differ.
IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) noexcept {
    IpAddress address;
    address.family_ = Family::V4;
    std::memcpy(address.bytes_.data(), octets.data(), 4);
    return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) noexcept {
    IpAddress address;
    address.family_ = Family::V6;
    address.bytes_ = octets;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) noexcept {
    if (text.find(':') == std::string_view::npos) {
        if (const auto octets = parse_v4(text)) return v4(*octets);
        return std::nullopt;
    }
    if (const auto octets = parse_v6(text)) return v6(*octets);
    return std::nullopt;
}

std::span<const std::uint8_t> IpAddress::bytes() const noexcept {
    // The span points into this object and must not outlive it.
    return {bytes_.data(), family_ == Family::V4 ? std::size_t{4} : std::size_t{16}};
}

std::string IpAddress::to_string() const {
    if (family_ == Family::V4) {
        return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    }
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes_[2 * i] << 8) | bytes_[2 * i + 1];

    const bool mapped_v4 = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                           groups[4] == 0 && groups[5] == 0xffff;
    if (mapped_v4) {
        return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    }

    // The first longest run of at least two zero groups is the one written as "::".
    std::size_t best_start = 8;
    // Starting at 1 means a lone zero group never qualifies; best_start then stays 8, an index the
    // output loop does not reach.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater, so the earlier of two equal runs wins. For 1:0:0:2:0:0:0:3 the run at
        // 1 has length 2, the run at 4 replaces it with length 3, and the text becomes
        // "1:0:0:2::3".
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }

    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // Skips the rest of the run; the loop's own increment accounts for its last group.
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there, so another colon would spoil the text.
        if (!text.empty() && text.back() != ':') text += ':';
        text += fmt::format("{:x}", groups[i]);
    }
    return text;
}

std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
    const auto bytes = address.bytes();
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
    if (bytes.size() > 8) std::memcpy(&high, bytes.data() + 8, 8);
    const auto family = static_cast<std::uint64_t>(address.family());
    return static_cast<std::size_t>(mix(low ^ mix(high ^ (family << 1 | 1))));
}

std::optional<IpAddress> client_ip(std::optional<std::string_view> forwarded_for,
                                   std::optional<std::string_view> real_ip) noexcept {
    // The whole value is checked before the split, so a bad byte after the comma also discards the
    // first item.
    if (forwarded_for && visible_ascii(*forwarded_for)) {
        // Without a comma find() returns npos and substr() takes the entire value. Later items are
        // not tried when the first is no address.
        const std::string_view first = forwarded_for->substr(0, forwarded_for->find(','));
        if (auto address = IpAddress::parse(text::trim(first))) return address;
    }
    if (real_ip && visible_ascii(*real_ip)) {
        if (auto address = IpAddress::parse(text::trim(*real_ip))) return address;
    }
    return std::nullopt;
}

}  // namespace trevalo::middleware

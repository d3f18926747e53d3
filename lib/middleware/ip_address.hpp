#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trevalo::middleware {

// An IPv4 or IPv6 address held as bytes, so every text form of one address gives one value. An
// IPv4 address and the IPv6 address that maps it are different values.
class IpAddress {
  public:
    enum class Family : std::uint8_t { V4, V6 };

    static IpAddress v4(const std::array<std::uint8_t, 4>& octets) noexcept;
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets) noexcept;

    // Reads the whole text as an IPv4 address (four decimal numbers 0-255 without leading zeros)
    // or as an IPv6 address in the RFC 4291 text form ("::" compression, a trailing embedded
    // IPv4 address). Brackets, ports, zones, blanks or anything else make it fail.
    static std::optional<IpAddress> parse(std::string_view text) noexcept;

    Family family() const noexcept { return family_; }
    // 4 bytes for IPv4, 16 for IPv6, in network order.
    std::span<const std::uint8_t> bytes() const noexcept;

    // Dotted decimal for IPv4; the RFC 5952 form for IPv6 (lower case, no leading zeros, the
    // longest run of two or more zero groups written "::", IPv4-mapped addresses as
    // "::ffff:a.b.c.d").
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;

  private:
    IpAddress() = default;

    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& address) const noexcept;
};

// The client address a request names: the first comma-separated item of its first
// x-forwarded-for value, trimmed of blanks and tabs; when that is absent or no address, its first
// x-real-ip value, trimmed (not split). A value holding bytes outside tab and 0x20-0x7E counts as
// absent. No usable header, no address.
std::optional<IpAddress> client_ip(std::optional<std::string_view> forwarded_for,
                                   std::optional<std::string_view> real_ip) noexcept;

}  // namespace trevalo::middleware

/*
 * Checks IpAddress parsing and printing, and the choice of a client address from two optional
 * header values. The parse table pairs each input with its canonical text or with nothing, and
 * accepted inputs are also printed and parsed again. A second test pins down equality and hashing,
 * which decide whether two spellings count as one address. The last table runs client_ip, which
 * relies on the same strict parsing to decide when to fall back to the second value.
 */
#include "middleware/ip_address.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trevalo::middleware {
namespace {

struct ParseCase {
    std::string_view text;
    std::optional<std::string_view> canonical;  // nothing: not an address
};

TEST(IpAddressParse, AcceptsExactlyTheStandardFormsAndNormalisesThem) {
    const ParseCase cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"1::", "1::"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::ffff:c000:0201", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        // Refused.
        {"127.0.0.01", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4:80", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"", std::nullopt},
        {"localhost", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]:8080", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1::2:3:4:5:6:7:8", std::nullopt},  // "::" must stand for a group
        {"1::2::3", std::nullopt},
        {":::", std::nullopt},
        {":1::2", std::nullopt},
        {"1::2:", std::nullopt},
        {"12345::", std::nullopt},
        {"g::1", std::nullopt},
        {"1.2.3.4::", std::nullopt},
        {"::1.2.3.4:5", std::nullopt},
        {"::ffff:1.2.3.04", std::nullopt},
        {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto address = IpAddress::parse(c.text);
        // A refused input ends here, because the checks below dereference the optional.
        if (!c.canonical) {
            EXPECT_FALSE(address.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(address.has_value()) << c.text;
        EXPECT_EQ(address->to_string(), *c.canonical) << c.text;
        // The printed form must parse back to an equal value, so text can be stored or logged and
        // read again without changing the address.
        EXPECT_EQ(IpAddress::parse(address->to_string()), address) << c.text;
    }
}

TEST(IpAddressParse, SameAddressIsOneValueAndMappedIpv4IsAnother) {
    const IpAddressHash hash;
    const auto a = IpAddress::parse("::1");
    // Five groups are written here, so "::" stands for the three that are missing; zero groups
    // next to "::" and padded zeros are accepted.
    const auto b = IpAddress::parse("0000:0:0::0:1");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Equal addresses must hash alike, or a hash map would keep two entries for one address.
    EXPECT_EQ(hash(*a), hash(*b));

    const auto v4 = IpAddress::parse("192.0.2.1");
    const auto mapped = IpAddress::parse("::ffff:192.0.2.1");
    ASSERT_TRUE(v4 && mapped);
    // The mapped form keeps its 16 bytes and is not folded into the 4-byte IPv4 value, so the two
    // are different keys even though both name 192.0.2.1.
    EXPECT_NE(*v4, *mapped);
    EXPECT_EQ(v4->family(), IpAddress::Family::V4);
    EXPECT_EQ(v4->bytes().size(), 4u);
    EXPECT_EQ(mapped->bytes().size(), 16u);
}

struct ClientIpCase {
    std::optional<std::string_view> forwarded_for;
    std::optional<std::string_view> real_ip;
    std::optional<std::string_view> expected;
};

TEST(ClientIp, TakesTheFirstForwardedItemThenRealIp) {
    const ClientIpCase cases[] = {
        {"203.0.113.7, 10.0.0.1", std::nullopt, "203.0.113.7"},
        {" \t203.0.113.7 ,10.0.0.1", std::nullopt, "203.0.113.7"},
        {"2001:db8::1", "10.0.0.9", "2001:db8::1"},
        {"example.com", "10.0.0.9", "10.0.0.9"},
        {"203.0.113.7:443", " 10.0.0.9\t", "10.0.0.9"},
        {", 203.0.113.7", "10.0.0.9", "10.0.0.9"},
        {"", "10.0.0.9", "10.0.0.9"},
        {"[::1]", "::1", "::1"},
        {"203.0.113.7\x01", "10.0.0.9", "10.0.0.9"},  // not visible ASCII
        {"203.0.113.\xc3\xa9", std::nullopt, std::nullopt},
        {std::nullopt, "10.0.0.1, 10.0.0.2", std::nullopt},  // x-real-ip is not split
        {"example.com", "not-an-ip", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto address = client_ip(c.forwarded_for, c.real_ip);
        const std::string label = std::string(c.forwarded_for.value_or("<none>")) + " | " +
                                  std::string(c.real_ip.value_or("<none>"));
        if (!c.expected) {
            EXPECT_FALSE(address.has_value()) << label;
        } else {
            ASSERT_TRUE(address.has_value()) << label;
            EXPECT_EQ(address->to_string(), *c.expected) << label;
        }
    }
}

}  // namespace
}  // namespace trevalo::middleware

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace trevalo::upstream {

// The proxies of the conventional environment variables, read once when a client is built.
// Lower-case names win over upper-case ones; ALL_PROXY serves both schemes that have no proxy of
// their own. HTTP_PROXY is honoured in upper case too (curl alone would skip it).
struct ProxySettings {
    std::string http;      // proxy for http:// URLs, empty for a direct connection
    std::string https;     // proxy for https:// URLs, empty for a direct connection
    std::string no_proxy;  // NO_PROXY as curl reads it: hosts and domains that bypass the proxy

    using Lookup = std::function<const char*(const char*)>;
    static ProxySettings from_environment(const Lookup& lookup);
    static ProxySettings from_environment();

    // The proxy for a URL scheme ("http" or "https"); empty for none.
    const std::string& for_scheme(std::string_view scheme) const;

    // Whether `host` (a name, an IPv4 address, or an IPv6 address with or without brackets) is
    // reached directly, as curl 7.88 reads NO_PROXY:
    //  - the value "*" and nothing else (not even with blanks) bypasses every host; a "*" among
    //    other entries is an ordinary entry that matches no real host;
    //  - entries are separated by commas or blanks (space, tab); empty entries are skipped;
    //  - a host name matches an entry equal to it or one of its parent domains, at a label
    //    boundary and ignoring case: "example.com" and ".example.com" cover "example.com" and
    //    "api.example.com", never "badexample.com". One trailing dot of the host and of the
    //    entry, and one leading dot of the entry, are ignored;
    //  - an IP address matches an entry holding the same address (IPv6 entries bracketed or
    //    not); there is no suffix match and no CIDR range ("10.0.0.0/8" matches nothing);
    //  - an entry with a port ("example.com:8080") is compared whole, so it matches no host:
    //    a port never narrows an entry, and such an entry does not bypass anything.
    bool bypasses(std::string_view host) const;
};

// A proxy as the connection code needs it.
struct ProxyEndpoint {
    std::string host;           // lower case; an IPv6 address without brackets
    std::uint16_t port = 1080;  // curl's default when the URL names none
    // "Basic <base64(user:password)>" of the percent-decoded credentials; empty without any.
    std::string authorization;
    std::string redacted;  // "http://host:port" for messages: never the credentials
};

// Parses a proxy URL, "http://[user[:password]@]host[:port][/]" or, as curl assumes http for it,
// a bare "[user[:password]@]host[:port]". Only plain-HTTP proxies are supported: the SOCKS
// schemes and https:// (TLS to the proxy itself) are refused as "unsupported proxy scheme
// `socks5`", anything else malformed as "invalid proxy URL (<what is wrong>)". No error text
// contains the credentials.
std::expected<ProxyEndpoint, std::string> parse_proxy_url(std::string_view url);

}  // namespace trevalo::upstream

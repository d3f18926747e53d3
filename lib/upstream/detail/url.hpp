#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevalo::upstream::detail {

struct UrlParts {
    std::string scheme;      // lower case
    std::string redacted;    // scheme://host[:port]path: no user info, query or fragment
    std::string host;        // lower case; an IPv6 literal without its brackets
    std::uint16_t port = 0;  // as written, else 80 for http, 443 for https (0 for others)
    bool explicit_port = false;
    std::string target;  // the request-target: path and "?query", "/" for an empty path
    // scheme://host:port with the port always written, the host bracketed when IPv6: the key of
    // the pooled connections to this server. Made once with the parts, so that requests to the
    // same URL share it and the two views below.
    std::string server_key;

    // "host:port": a CONNECT target.
    std::string_view authority() const;
    // The Host header's value: the authority without ":port" when the port is the scheme's
    // default.
    std::string_view host_header() const;
};

// The parts of an absolute URL "scheme://[user@]host[:port][/path][?query][#fragment]";
// nullopt for what curl would refuse: control characters or spaces anywhere, no "://", an empty
// host, a port that is not 1 to 65535 written in at most five digits, a bad IPv6 literal. User
// info is dropped; "." and ".." path segments are resolved. Other schemes than http and https
// parse; the caller decides which it serves.
std::optional<UrlParts> inspect_url(std::string_view url);

// The same parts, shared and never changed: a thread's requests go to the same few URLs (a
// provider's endpoints), so the parts of the last URL it parsed are kept and handed out again,
// neither parsed nor copied. A URL with user info is never kept, so that no credentials stay
// behind after its request. Null for a URL that inspect_url refuses.
using SharedUrlParts = std::shared_ptr<const UrlParts>;
SharedUrlParts inspect_shared_url(std::string_view url);

// The pieces that request URLs and proxy URLs share. What each accepts beyond them (host name
// characters, an empty port, user info) is its own.

// A letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) noexcept;

// A port written as 1 to 65535 in at most five digits, as URLs and proxy URLs take it.
std::optional<std::uint16_t> parse_port(std::string_view digits);

// An authority "[userinfo@]host[:port]" cut at its last "@": a host never holds one, so an
// unencoded "@" of a password stays in the user info.
struct UserinfoAndHost {
    std::optional<std::string_view> userinfo;
    std::string_view host_and_port;
};
UserinfoAndHost split_userinfo(std::string_view authority) noexcept;

// "host", "host:port", "[v6]" or "[v6]:port" in pieces. A bracketed host must be an IPv6
// address; a host name and the port are for the caller to judge.
struct HostAndPort {
    std::string_view host;  // an IPv6 address without its brackets
    bool ipv6 = false;
    // What follows the host's ":", maybe empty (past the first ":" of a host name, so it may
    // hold another); none without a ":".
    std::optional<std::string_view> port;
};
enum class HostAndPortError : std::uint8_t {
    UnterminatedIpv6,  // "[" without "]"
    MalformedIpv6,     // the brackets hold no IPv6 address
    TextAfterIpv6,     // "]" followed by other than ":"
};
std::expected<HostAndPort, HostAndPortError> split_host_and_port(std::string_view text);

// Where a redirect's Location leads from `base`: an absolute URL, "//host/path" (the base's
// scheme), "/path" or "?query" (the base's origin), or a path relative to the base path's
// directory. Spaces and bytes from 0x80 up in the path and query are percent-encoded, as curl
// does when it follows a redirect. nullopt for an empty or malformed location.
std::optional<UrlParts> resolve_redirect(const UrlParts& base, std::string_view location);

}  // namespace trevalo::upstream::detail

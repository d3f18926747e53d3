/*
 * Reads the proxy settings from environment variables, decides which hosts bypass the proxy, and
 * turns a proxy URL into an endpoint. The settings keep the raw text, so a malformed proxy URL is
 * noticed only by parse_proxy_url, and the NO_PROXY list is split anew on each check. The host,
 * not the entry, picks the matching rule: an IP literal is compared by its binary address,
 * anything else by name and parent domain.
 */
#include "upstream/proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/percent.hpp"
#include "upstream/detail/url.hpp"

namespace trevalo::upstream {
namespace {

std::string first_set(const ProxySettings::Lookup& lookup,
                      std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = lookup(name);
        // A variable that is set but empty counts as unset, so the search goes on to the next
        // name.
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// ---- IP addresses ----------------------------------------------------------------------------

// The 16 bytes of an IPv6 address or the 4 of an IPv4 one, to compare spellings of one address.
struct IpAddress {
    int family = 0;
    // Zeroed, so that the 12 bytes an IPv4 address leaves unused cannot make two equal addresses
    // differ.
    std::array<unsigned char, 16> bytes{};

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

std::optional<IpAddress> parse_ip(std::string_view text, int family) {
    // inet_pton wants a terminated string; longer texts are no address anyway.
    std::array<char, 64> terminated{};
    // At most 63 characters pass, which leaves a zero byte in the array to end the copy.
    if (text.empty() || text.size() >= terminated.size()) return std::nullopt;
    std::memcpy(terminated.data(), text.data(), text.size());
    IpAddress address{.family = family};
    if (::inet_pton(family, terminated.data(), address.bytes.data()) != 1) return std::nullopt;
    return address;
}

std::string_view strip_brackets(std::string_view text) noexcept {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// An IPv4 or IPv6 address literal, brackets allowed around an IPv6 one.
std::optional<IpAddress> parse_any_ip(std::string_view text) {
    const std::string_view bare = strip_brackets(text);
    // A colon decides the family, since no IPv4 literal holds one.
    if (bare.find(':') != std::string_view::npos) return parse_ip(bare, AF_INET6);
    if (bare.size() != text.size()) return std::nullopt;  // "[1.2.3.4]" is no address
    return parse_ip(bare, AF_INET);
}

// ---- NO_PROXY --------------------------------------------------------------------------------

bool is_separator(char c) noexcept {
    return c == ',' || c == ' ' || c == '\t';
}

std::string_view drop_trailing_dot(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// `entry` covers `name` itself or a domain `name` is in.
bool name_matches(std::string_view entry, std::string_view name) noexcept {
    entry = drop_trailing_dot(entry);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (entry.size() == name.size()) return text::iequals(entry, name);
    // The character before the suffix must be a dot. With "example.com" (11) against
    // "api.example.com" (15), index 3 is '.', a match; against "badexample.com" (14), index 2 is
    // 'd', no match. The size test comes first to keep the subtraction from wrapping.
    return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
           text::iequals(entry, name.substr(name.size() - entry.size()));
}

// Hands the entries to `visit` in list order and stops at the first one it accepts.
template <typename Visit>
bool any_entry(std::string_view list, Visit visit) {
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && is_separator(list[at])) ++at;
        const std::size_t start = at;
        while (at < list.size() && !is_separator(list[at])) ++at;
        // `at` equals `start` only when the list ends in separators, so no empty entry reaches
        // `visit`.
        if (at > start && visit(list.substr(start, at - start))) return true;
    }
    return false;
}

// ---- proxy URLs ------------------------------------------------------------------------------

constexpr std::uint16_t kDefaultProxyPort = 1080;

std::unexpected<std::string> invalid_proxy_url(std::string_view what) {
    return std::unexpected(fmt::format("invalid proxy URL ({})", what));
}

std::string_view what_is_wrong(detail::HostAndPortError error) noexcept {
    switch (error) {
        case detail::HostAndPortError::UnterminatedIpv6:
            return "unterminated IPv6 address";
        case detail::HostAndPortError::MalformedIpv6:
            return "malformed IPv6 address";
        case detail::HostAndPortError::TextAfterIpv6:
            break;
    }
    return "malformed host";
}

// The ranges are spelled out, so the result does not depend on the locale and bytes from 0x80 up
// are refused.
bool is_host_name(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

ProxySettings ProxySettings::from_environment(const Lookup& lookup) {
    ProxySettings settings;
    const std::string all = first_set(lookup, {"all_proxy", "ALL_PROXY"});
    settings.http = first_set(lookup, {"http_proxy", "HTTP_PROXY"});
    // The fallback is per scheme: with only the https variable set, http still takes the all_proxy
    // value.
    if (settings.http.empty()) settings.http = all;
    settings.https = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
    if (settings.https.empty()) settings.https = all;
    settings.no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"});
    return settings;
}

ProxySettings ProxySettings::from_environment() {
    return from_environment([](const char* name) { return std::getenv(name); });
}

const std::string& ProxySettings::for_scheme(std::string_view scheme) const {
    // The comparison is exact, so the scheme must come in lower case; "HTTPS" would get the http
    // proxy.
    return scheme == "https" ? https : http;
}

bool ProxySettings::bypasses(std::string_view host) const {
    if (host.empty() || no_proxy.empty()) return false;
    if (no_proxy == "*") return true;
    if (const auto address = parse_any_ip(host)) {
        return any_entry(no_proxy, [&](std::string_view entry) {
            const auto listed = parse_any_ip(entry);
            return listed && *listed == *address;
        });
    }
    const std::string_view name = drop_trailing_dot(host);
    if (name.empty()) return false;
    return any_entry(no_proxy, [&](std::string_view entry) { return name_matches(entry, name); });
}

std::expected<ProxyEndpoint, std::string> parse_proxy_url(std::string_view url) {
    std::string_view rest = url;
    if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
        const std::string_view scheme = rest.substr(0, separator);
        // Checked before the scheme is quoted in an error: text with ':' or '@' in it, as
        // credentials would bring, is refused here without being repeated.
        if (!detail::is_scheme(scheme)) return invalid_proxy_url("malformed scheme");
        if (const std::string lowered = text::ascii_lowercase(scheme); lowered != "http") {
            return std::unexpected(fmt::format("unsupported proxy scheme `{}`", lowered));
        }
        rest.remove_prefix(separator + 3);
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        // Only a slash in last place is accepted: in "proxy:3128/" it is at 10 of 11 characters. A
        // password's own slash must therefore be written as "%2F".
        if (slash + 1 != rest.size()) return invalid_proxy_url("a path, query or fragment");
        rest.remove_suffix(1);
    }

    ProxyEndpoint endpoint;
    // The credentials are judged before the host, so their fault is the one named.
    const auto [credentials, host_and_port] = detail::split_userinfo(rest);
    if (credentials) {
        // The first colon separates, so "me:a:b" is user "me" with password "a:b". The cut comes
        // before decoding, so that "%3A" is not taken for the separator.
        const auto colon = credentials->find(':');
        const auto user = text::percent_decode(credentials->substr(0, colon));
        const auto password = text::percent_decode(
            colon == std::string_view::npos ? std::string_view() : credentials->substr(colon + 1));
        if (!user || !password) {
            return invalid_proxy_url("malformed percent-encoding in the credentials");
        }
        // Empty credentials, as in "@host" or ":@host", send no authorization; a user alone is
        // encoded with an empty password, as "me:".
        if (!user->empty() || !password->empty()) {
            endpoint.authorization = "Basic " + text::encode_base64(*user + ":" + *password);
        }
    }

    const auto parts = detail::split_host_and_port(host_and_port);
    if (!parts) return invalid_proxy_url(what_is_wrong(parts.error()));
    // A missing port and an empty one ("host:") are treated alike and get the default below.
    const std::string_view port_text = parts->port.value_or("");
    if (!parts->ipv6) {
        // The host ends at its first colon, so "fe80::1" arrives as host "fe80" and port ":1".
        // This test precedes the one for an empty host, or "::1" would be reported as "no host".
        if (port_text.find(':') != std::string_view::npos) {
            return invalid_proxy_url("an IPv6 address without brackets");
        }
        if (parts->host.empty()) return invalid_proxy_url("no host");
        if (!is_host_name(parts->host)) return invalid_proxy_url("malformed host");
    }
    endpoint.host = text::ascii_lowercase(parts->host);
    const auto port =
        port_text.empty() ? std::optional(kDefaultProxyPort) : detail::parse_port(port_text);
    if (!port) return invalid_proxy_url("malformed port");
    endpoint.port = *port;
    // Put together from the parsed host and port rather than cut from `url`, so the credentials
    // cannot slip in; IPv6 gets its brackets back to keep the port distinct.
    endpoint.redacted = parts->ipv6 ? fmt::format("http://[{}]:{}", endpoint.host, endpoint.port)
                                    : fmt::format("http://{}:{}", endpoint.host, endpoint.port);
    return endpoint;
}

}  // namespace trevalo::upstream

/*
 * Parses absolute URLs into normalised UrlParts and resolves redirect locations against the URL
 * they came from. parse_absolute() does the work for both: it splits off scheme, authority, path
 * and query, checks them, and builds the strings that later code sends, compares or logs.
 * inspect_shared_url() parses a request's URL as written and remembers the last result per thread.
 * resolve_redirect() first turns a relative reference into a full URL, then parses it with spaces
 * and high bytes percent-encoded. The splitting and port helpers at the end also serve callers
 * outside.
 */
#include "upstream/detail/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "check/expects.hpp"
#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/search.hpp"

namespace trevalo::upstream::detail {
namespace {

// How the path and query treat spaces and bytes from 0x80 up: a request's own URL keeps them as
// written (a space refuses it), a followed redirect percent-encodes them.
enum class LooseBytes : std::uint8_t { AsWritten, Encoded };

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass for
// a control character.
bool is_control(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
}

// The length of a scheme at the start of `text` ("http" of "http:..."), 0 when there is none.
std::size_t scheme_length(std::string_view text) {
    // The whole text before the first colon must form a scheme. "/a:b" gives 0 because of its
    // slash, while "host:80" gives 4.
    const std::size_t colon = text.find(':');
    return colon != std::string_view::npos && is_scheme(text.substr(0, colon)) ? colon : 0;
}

// 0 stands for a scheme without a known port. Such a URL still parses, so callers have to check
// the scheme themselves.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

bool valid_ipv6(std::string_view literal) {
    // inet_pton needs a terminated string, which a view does not promise, hence the copy.
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

// Characters curl refuses in a host name; they would also break the Host header.
constexpr text::ByteSet kRefusedInHostName(" \t/:#?!@{}[]\\$'\"^`*<>=;,+&()%");
// What ends the authority of a URL.
constexpr text::ByteSet kAuthorityEnd("/?#");

bool valid_host_name(std::string_view host) {
    return !host.empty() && text::find_first_in(host, kRefusedInHostName) == std::string_view::npos;
}

// A '%' passes through, so escapes already present are not encoded twice: "a b%20c" becomes
// "a%20b%20c". The cast to unsigned keeps the shift and the comparison right for bytes from 0x80
// up.
std::string percent_encode_loose(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c >= 0x80) {
            out += '%';
            out += text::kUpperHexDigits[c >> 4];
            out += text::kUpperHexDigits[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// Drops the last segment of `path` and its slash.
void pop_segment(std::string& path) {
    // A path without a slash is emptied, so ".." at the root has no effect: "/../a" gives "/a".
    const std::size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
}

// Resolves "." and ".." segments the way RFC 3986 (5.2.4) does, so "/a/./b/../c" is "/a/c".
std::string remove_dot_segments(std::string_view in) {
    // For "/a/./b/../c", "/a" moves to `out`, "/./" shrinks to "/", and "/b" follows. Then "/../"
    // drops "/b" again and "/c" is appended, which leaves "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            // Removes three of the four characters: the last slash stays to begin the next
            // segment.
            in.remove_prefix(3);
            pop_segment(out);
        } else if (in == "/..") {
            in = "/";
            pop_segment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 so that a leading slash stays with its segment.
            const std::size_t end = in.find('/', 1);
            const std::size_t length = end == std::string_view::npos ? in.size() : end;
            out.append(in.substr(0, length));
            in.remove_prefix(length);
        }
    }
    return out;
}

// The host as a URL or a Host header writes it: an IPv6 address in brackets.
void append_bracketed(std::string& out, const std::string& host) {
    // A colon is enough to tell, because valid_host_name() refuses one in a name.
    const bool ipv6 = host.find(':') != std::string::npos;
    if (ipv6) out += '[';
    out += host;
    if (ipv6) out += ']';
}

// The host, bracketed when IPv6, then ":port" when `with_port`.
void append_host_and_port(std::string& out, const std::string& host, std::uint16_t port,
                          bool with_port) {
    append_bracketed(out, host);
    if (!with_port) return;
    // A colon and the five digits of 65535 fit in eight characters, so to_chars cannot run out of
    // room.
    std::array<char, 8> digits{':'};
    char* const end = std::to_chars(digits.data() + 1, digits.data() + digits.size(), port).ptr;
    out.append(digits.data(), end);
}

// scheme://host[:port] of `url`, the port when `with_port`.
std::string origin(const UrlParts& url, bool with_port) {
    std::string text;
    text.reserve(url.scheme.size() + url.host.size() + 32);
    text += url.scheme;
    text += "://";
    append_host_and_port(text, url.host, url.port, with_port);
    return text;
}

// The port only when it was written.
std::string origin(const UrlParts& url) {
    return origin(url, url.explicit_port);
}

// Whether a "." or ".." segment needs resolving; nearly no request path has one.
bool has_dot_segment(std::string_view path) {
    // A dot counts only at the start of a segment that is exactly "." or "..": "/a/.." is a match,
    // "/a.b", "/.well-known" and "/..." are not.
    for (std::size_t at = path.find('.'); at != std::string_view::npos;
         at = path.find('.', at + 1)) {
        const bool starts = at == 0 || path[at - 1] == '/';
        const std::string_view after = path.substr(at + 1);
        if (starts && (after.empty() || after.front() == '/' ||
                       (after.front() == '.' && (after.size() == 1 || after[1] == '/')))) {
            return true;
        }
    }
    return false;
}

std::optional<UrlParts> parse_absolute(std::string_view url, LooseBytes loose) {
    const bool spaces_allowed = loose == LooseBytes::Encoded;
    // Control characters are refused in both modes, since a line break in the target would split
    // the request head.
    if (std::any_of(url.begin(), url.end(),
                    [&](char c) { return is_control(c) || (c == ' ' && !spaces_allowed); })) {
        return std::nullopt;
    }
    const std::size_t scheme_end = scheme_length(url);
    if (scheme_end == 0 || url.substr(scheme_end, 3) != "://") return std::nullopt;

    const std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t authority_end =
        std::min(text::find_first_in(rest, kAuthorityEnd), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    // Encoded mode tolerates spaces in the path and query, but a host cannot contain one.
    if (authority.find(' ') != std::string_view::npos) return std::nullopt;
    // User info is never sent.
    const auto host_and_port = split_host_and_port(split_userinfo(authority).host_and_port);
    if (!host_and_port) return std::nullopt;
    // An IPv6 host has already been checked by split_host_and_port(), and its colons would fail
    // the test for names.
    if (!host_and_port->ipv6 && !valid_host_name(host_and_port->host)) return std::nullopt;
    std::optional<std::uint16_t> port;
    if (host_and_port->port) {
        port = parse_port(*host_and_port->port);
        if (!port) return std::nullopt;
    }

    std::string_view path_and_query = rest.substr(authority_end);
    // A fragment is not sent to the server. Without a '#', find gives npos and the whole text is
    // kept.
    path_and_query = path_and_query.substr(0, path_and_query.find('#'));
    const std::size_t query_start = std::min(path_and_query.find('?'), path_and_query.size());
    std::string path(path_and_query.substr(0, query_start));
    // The query keeps its '?', so path and query can simply be joined again below.
    std::string query(path_and_query.substr(query_start));
    if (loose == LooseBytes::Encoded) {
        path = percent_encode_loose(path);
        query = percent_encode_loose(query);
    }
    if (has_dot_segment(path)) path = remove_dot_segments(path);
    if (path.empty()) path = "/";

    UrlParts parts;
    parts.scheme = text::ascii_lowercase(url.substr(0, scheme_end));
    parts.host = text::ascii_lowercase(host_and_port->host);
    parts.explicit_port = port.has_value();
    parts.port = port.value_or(default_port(parts.scheme));
    parts.redacted = origin(parts);
    parts.redacted += path;
    parts.server_key = origin(parts, true);
    parts.target = std::move(path);
    parts.target += query;
    return parts;
}

}  // namespace

std::string_view UrlParts::authority() const {
    TREVALO_EXPECTS(server_key.size() > scheme.size() + 3, "the authority of parts no parse made");
    return std::string_view(server_key).substr(scheme.size() + 3);
}

// The authority carries a port even when none was written, and a default one is dropped here:
// "example.com:443" under https becomes "example.com". Searching from the back finds the port's
// colon in "[::1]:443" too.
std::string_view UrlParts::host_header() const {
    const std::string_view with_port = authority();
    if (port != default_port(scheme)) return with_port;
    return with_port.substr(0, with_port.rfind(':'));
}

std::optional<UrlParts> inspect_url(std::string_view url) {
    const SharedUrlParts parts = inspect_shared_url(url);
    if (!parts) return std::nullopt;
    return *parts;
}

SharedUrlParts inspect_shared_url(std::string_view url) {
    struct LastParsed {
        std::string url;
        SharedUrlParts parts;
    };
    thread_local LastParsed last;
    // The test of last.parts covers a thread's first call, when the remembered URL is still empty
    // and would equal an empty `url`. The parts are const, so callers can share them.
    if (last.parts && last.url == url) return last.parts;
    auto parsed = parse_absolute(url, LooseBytes::AsWritten);
    if (!parsed) return nullptr;
    auto parts = std::make_shared<const UrlParts>(std::move(*parsed));
    // An '@' may mean user info, so such a URL is parsed afresh each time and its text is not kept
    // in the thread's memory.
    if (url.find('@') == std::string_view::npos) {
        last.url.assign(url);
        last.parts = parts;
    }
    return parts;
}

std::optional<UrlParts> resolve_redirect(const UrlParts& base, std::string_view location) {
    if (location.empty()) return std::nullopt;
    // A location with a scheme of its own takes nothing from the base; one that starts with "//"
    // takes the scheme alone.
    if (scheme_length(location) != 0) return parse_absolute(location, LooseBytes::Encoded);
    if (location.starts_with("//")) {
        return parse_absolute(base.scheme + ":" + std::string(location), LooseBytes::Encoded);
    }

    const std::string_view base_target = base.target;
    const std::size_t base_query_start = std::min(base_target.find('?'), base_target.size());
    const std::string_view base_path = base_target.substr(0, base_query_start);

    const std::string_view reference = location.substr(0, location.find('#'));
    const std::size_t query_start = std::min(reference.find('?'), reference.size());
    const std::string_view path = reference.substr(0, query_start);
    std::string_view query = reference.substr(query_start);

    std::string resolved_path;
    if (path.empty()) {
        resolved_path = base_path;
        // A bare fragment keeps the base's query; a new query replaces it.
        if (query_start == reference.size()) query = base_target.substr(base_query_start);
    } else if (path.starts_with('/')) {
        resolved_path = path;
    } else {
        // Replaces what follows the last slash: "c" against "/a/b" gives "/a/c", and "../c" gives
        // "/a/../c", which parse_absolute() reduces to "/c".
        resolved_path = base_path.substr(0, base_path.rfind('/') + 1);
        resolved_path += path;
    }
    // The joined text goes through the full parse, so a relative redirect meets the same checks as
    // an absolute one. A port reappears if the base wrote it.
    return parse_absolute(origin(base) + resolved_path + std::string(query), LooseBytes::Encoded);
}

bool is_scheme(std::string_view text) noexcept {
    if (text.empty() || !is_alpha(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

UserinfoAndHost split_userinfo(std::string_view authority) noexcept {
    // The last '@' separates, so "u@x@host" has the user info "u@x" and the host "host". An '@' at
    // the very start gives empty user info rather than none.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return {std::nullopt, authority};
    return {authority.substr(0, at), authority.substr(at + 1)};
}

// Checks the form of an IPv6 literal but not a name or the port's digits, which are left to
// valid_host_name() and parse_port().
std::expected<HostAndPort, HostAndPortError> split_host_and_port(std::string_view text) {
    HostAndPort parts;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(HostAndPortError::UnterminatedIpv6);
        }
        // For "[::1]:80" the bracket closes at 4, so the host is "::1" and the rest ":80".
        parts.host = text.substr(1, close - 1);
        parts.ipv6 = true;
        if (!valid_ipv6(parts.host)) return std::unexpected(HostAndPortError::MalformedIpv6);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return std::unexpected(HostAndPortError::TextAfterIpv6);
        }
    } else {
        // Without brackets the first colon ends the host, so a bare "::1" yields an empty host,
        // which valid_host_name() refuses.
        const std::size_t colon = text.find(':');
        parts.host = text.substr(0, colon);
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    // Drops the colon. A lone ":" gives an empty port, which differs from no port at all.
    if (!rest.empty()) parts.port = rest.substr(1);
    return parts;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    // Five digits reach 99999 at most, so from_chars cannot overflow and its result needs no
    // check. Leading zeros count towards the five: "00080" is 80, "000080" is refused.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace trevalo::upstream::detail

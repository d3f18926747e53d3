#include "upstream/detail/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevalo::upstream::detail {
namespace {

TEST(InspectUrl, SplitsAbsoluteUrls) {
    const struct {
        std::string url;
        std::string scheme, host;
        std::uint16_t port;
        bool explicit_port;
        std::string target, redacted, host_header;
    } cases[] = {
        {"https://api.openai.com/v1/chat/completions", "https", "api.openai.com", 443, false,
         "/v1/chat/completions", "https://api.openai.com/v1/chat/completions", "api.openai.com"},
        {"http://127.0.0.1:8080/health", "http", "127.0.0.1", 8080, true, "/health",
         "http://127.0.0.1:8080/health", "127.0.0.1:8080"},
        {"HTTPS://API.Example.COM", "https", "api.example.com", 443, false, "/",
         "https://api.example.com/", "api.example.com"},
        {"https://user:pa55@h.example/p?key=secret#frag", "https", "h.example", 443, false,
         "/p?key=secret", "https://h.example/p", "h.example"},
        {"http://h?q=1", "http", "h", 80, false, "/?q=1", "http://h/", "h"},
        {"http://h#only-fragment", "http", "h", 80, false, "/", "http://h/", "h"},
        {"https://h:443/x", "https", "h", 443, true, "/x", "https://h:443/x", "h"},
        {"http://h:00081/", "http", "h", 81, true, "/", "http://h:81/", "h:81"},
        {"http://h:65535/", "http", "h", 65535, true, "/", "http://h:65535/", "h:65535"},
        {"http://[::1]:8080/v1", "http", "::1", 8080, true, "/v1", "http://[::1]:8080/v1",
         "[::1]:8080"},
        {"https://[2001:DB8::1]/", "https", "2001:db8::1", 443, false, "/",
         "https://[2001:db8::1]/", "[2001:db8::1]"},
        {"http://h/a/./b/../c/?x=/../", "http", "h", 80, false, "/a/c/?x=/../", "http://h/a/c/",
         "h"},
        {"http://h/../../up", "http", "h", 80, false, "/up", "http://h/up", "h"},
        // Dots that are no dot segments stay as written.
        {"http://h/.well-known/a.../..b/c.", "http", "h", 80, false, "/.well-known/a.../..b/c.",
         "http://h/.well-known/a.../..b/c.", "h"},
        {"http://h/a/..", "http", "h", 80, false, "/", "http://h/", "h"},
        {"http://h/a/b/.", "http", "h", 80, false, "/a/b/", "http://h/a/b/", "h"},
        {"ftp://files.example:21/f", "ftp", "files.example", 21, true, "/f",
         "ftp://files.example:21/f", "files.example:21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = inspect_url(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->explicit_port, c.explicit_port);
        EXPECT_EQ(parts->target, c.target);
        EXPECT_EQ(parts->redacted, c.redacted);
        EXPECT_EQ(parts->host_header(), c.host_header);
    }
}

TEST(InspectUrl, RefusesWhatCurlRefuses) {
    const std::string refused[] = {
        "",
        "/v1/chat",
        "api.openai.com/v1",
        "https:/h/x",
        "1http://h/",
        "https://exa mple.com/",
        "https://h/a b",
        "https://h/\t",
        "https://h/\x7F",
        std::string("https://h/a\0b", 13),
        "https://h/\r\nX-Injected: 1",
        "https://",
        "https:///path",
        "https://user@/path",
        "file:///etc/passwd",
        "http://h:/",
        "http://h:0/",
        "http://h:65536/",
        "http://h:123456/",
        "http://h:80a/",
        "http://h:-1/",
        "http://h:8:8/",
        "http://[::1/",
        "http://[::1]x/",
        "http://[not-v6]/",
        "http://[]/",
        "http://h\"/",
        "http://a,b/",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(::testing::PrintToString(url));
        EXPECT_FALSE(inspect_url(url));
    }
}

// The authority pieces both URL readers share: what each then accepts of a host name or an
// empty port is pinned with its reader above and in proxy_settings_test.cpp.
TEST(SplitAuthority, CutsUserInfoHostAndPortText) {
    const struct {
        std::string authority;
        std::optional<std::string> userinfo;
        std::string host;
        bool ipv6;
        std::optional<std::string> port;
    } cases[] = {
        {"h", std::nullopt, "h", false, std::nullopt},
        {"", std::nullopt, "", false, std::nullopt},
        {"h:", std::nullopt, "h", false, ""},
        {"h:8:8", std::nullopt, "h", false, "8:8"},
        {"::1", std::nullopt, "", false, ":1"},
        {"u:p@h:1", "u:p", "h", false, "1"},
        {"a@b:p@h", "a@b:p", "h", false, std::nullopt},
        {"@h", "", "h", false, std::nullopt},
        {"[::1]", std::nullopt, "::1", true, std::nullopt},
        {"[2001:DB8::1]:", std::nullopt, "2001:DB8::1", true, ""},
        {"u@[::1]:9", "u", "::1", true, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authority);
        const auto [userinfo, rest] = split_userinfo(c.authority);
        EXPECT_EQ(userinfo, c.userinfo);
        const auto parts = split_host_and_port(rest);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->ipv6, c.ipv6);
        EXPECT_EQ(parts->port, c.port);
    }

    EXPECT_EQ(split_host_and_port("[::1").error(), HostAndPortError::UnterminatedIpv6);
    EXPECT_EQ(split_host_and_port("[]").error(), HostAndPortError::MalformedIpv6);
    EXPECT_EQ(split_host_and_port("[10.0.0.1]").error(), HostAndPortError::MalformedIpv6);
    // The address is judged before what follows it.
    EXPECT_EQ(split_host_and_port("[::g]x").error(), HostAndPortError::MalformedIpv6);
    EXPECT_EQ(split_host_and_port("[::1]x").error(), HostAndPortError::TextAfterIpv6);
}

// The key of the pooled connections and the CONNECT target name the port even when it is the
// scheme's default, so that "https://h" and "https://h:443" share connections.
TEST(InspectUrl, ServerKeyAndAuthorityAlwaysWriteThePort) {
    const struct {
        std::string url, server_key, authority;
    } cases[] = {
        {"https://api.openai.com/v1/chat/completions", "https://api.openai.com:443",
         "api.openai.com:443"},
        {"https://api.openai.com:443/v1/embeddings", "https://api.openai.com:443",
         "api.openai.com:443"},
        {"HTTP://H:08080/x?y", "http://h:8080", "h:8080"},
        {"http://[::1]/", "http://[::1]:80", "[::1]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = inspect_url(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->server_key, c.server_key);
        EXPECT_EQ(parts->authority(), c.authority);
    }
}

// The redirect's target written as one URL, or "refused".
std::string followed(const std::string& base, const std::string& location) {
    const auto from = inspect_url(base);
    if (!from) return "bad base";
    const auto to = resolve_redirect(*from, location);
    return to ? to->scheme + "://" + std::string(to->host_header()) + to->target : "refused";
}

TEST(ResolveRedirect, ResolvesEveryFormOfLocation) {
    const std::string base = "https://api.example.com:8443/v1/chat/completions?stream=1";
    const struct {
        std::string location, expected;
    } cases[] = {
        {"https://other.example/landing?x=1#top", "https://other.example/landing?x=1"},
        {"http://plain.example", "http://plain.example/"},
        {"//cdn.example/file", "https://cdn.example/file"},
        {"//cdn.example:8443", "https://cdn.example:8443/"},
        {"/v2/models", "https://api.example.com:8443/v2/models"},
        {"/a/../b/./c", "https://api.example.com:8443/b/c"},
        {"retry", "https://api.example.com:8443/v1/chat/retry"},
        {"./retry?n=2", "https://api.example.com:8443/v1/chat/retry?n=2"},
        {"../models", "https://api.example.com:8443/v1/models"},
        {"../../../../top", "https://api.example.com:8443/top"},
        {"sub/", "https://api.example.com:8443/v1/chat/sub/"},
        {"?stream=0", "https://api.example.com:8443/v1/chat/completions?stream=0"},
        {"#part", "https://api.example.com:8443/v1/chat/completions?stream=1"},
        {"/with space/\xC3\xA9?q=a b", "https://api.example.com:8443/with%20space/%C3%A9?q=a%20b"},
        {"", "refused"},
        {"https://bad host/", "refused"},
        {"/line\r\nbreak", "refused"},
        {"http://h:99999/", "refused"},
        {"mailto:someone@example.com", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(followed(base, c.location), c.expected);
    }
    EXPECT_EQ(followed("http://h", "x"), "http://h/x");
    EXPECT_EQ(followed("http://[::1]:81/a/b", "c"), "http://[::1]:81/a/c");
    EXPECT_EQ(followed("http://h/a/b", "https://h/"), "https://h/");
}

TEST(ResolveRedirect, KeepsTheRedactedFormFreeOfQueries) {
    const auto base = inspect_url("https://h/a");
    ASSERT_TRUE(base);
    const auto to = resolve_redirect(*base, "//u:p@other:444/b?token=secret");
    ASSERT_TRUE(to);
    EXPECT_EQ(to->redacted, "https://other:444/b");
    EXPECT_EQ(to->host, "other");
    EXPECT_TRUE(to->explicit_port);
}

}  // namespace
}  // namespace trevalo::upstream::detail

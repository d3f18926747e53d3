#include "upstream/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace trevalo::upstream {
namespace {

TEST(ProxySettings, ReadsConventionalVariablesInEitherCase) {
    using Env = std::map<std::string, std::string>;
    const struct {
        const char* name;
        Env env;
        std::string http, https, no_proxy;
    } cases[] = {
        {"nothing set", {}, "", "", ""},
        {"upper-case https", {{"HTTPS_PROXY", "http://p:1"}}, "", "http://p:1", ""},
        {"upper-case http honoured", {{"HTTP_PROXY", "http://p:2"}}, "http://p:2", "", ""},
        {"lower case wins",
         {{"https_proxy", "http://low"}, {"HTTPS_PROXY", "http://up"}},
         "",
         "http://low",
         ""},
        {"empty value counts as unset",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up"}},
         "",
         "http://up",
         ""},
        {"all_proxy serves both", {{"ALL_PROXY", "socks5://s"}}, "socks5://s", "socks5://s", ""},
        {"scheme proxy beats all_proxy",
         {{"all_proxy", "http://all"}, {"HTTPS_PROXY", "http://tls"}},
         "http://all",
         "http://tls",
         ""},
        {"no_proxy", {{"NO_PROXY", "localhost,.internal"}}, "", "", "localhost,.internal"},
        {"lower-case no_proxy wins", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "", "", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = ProxySettings::from_environment([&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(settings.http, c.http);
        EXPECT_EQ(settings.https, c.https);
        EXPECT_EQ(settings.no_proxy, c.no_proxy);
        EXPECT_EQ(settings.for_scheme("http"), c.http);
        EXPECT_EQ(settings.for_scheme("https"), c.https);
    }
}

TEST(ProxyUrl, ParsesHttpProxiesWithAndWithoutCredentials) {
    const struct {
        const char* url;
        std::string host;
        std::uint16_t port;
        std::string authorization, redacted;
    } cases[] = {
        {"http://proxy.corp:3128", "proxy.corp", 3128, "", "http://proxy.corp:3128"},
        {"http://proxy.corp:3128/", "proxy.corp", 3128, "", "http://proxy.corp:3128"},
        {"HTTP://Proxy.Corp", "proxy.corp", 1080, "", "http://proxy.corp:1080"},
        {"proxy.corp:8080", "proxy.corp", 8080, "", "http://proxy.corp:8080"},
        {"proxy.corp", "proxy.corp", 1080, "", "http://proxy.corp:1080"},
        {"http://10.0.0.1:65535", "10.0.0.1", 65535, "", "http://10.0.0.1:65535"},
        {"http://[::1]:3128", "::1", 3128, "", "http://[::1]:3128"},
        {"[FE80::1]", "fe80::1", 1080, "", "http://[fe80::1]:1080"},
        {"http://proxy:", "proxy", 1080, "", "http://proxy:1080"},
        {"http://alice:s3cret@proxy:3128", "proxy", 3128, "Basic YWxpY2U6czNjcmV0",
         "http://proxy:3128"},
        // %40 is "@", %3A is ":"; the password's second ":" is its own.
        {"http://a%40b:p%3Aw@proxy", "proxy", 1080, "Basic YUBiOnA6dw==", "http://proxy:1080"},
        {"http://a@b:p:w@proxy", "proxy", 1080, "Basic YUBiOnA6dw==", "http://proxy:1080"},
        {"http://bob@proxy", "proxy", 1080, "Basic Ym9iOg==", "http://proxy:1080"},
        {"http://:pw@proxy", "proxy", 1080, "Basic OnB3", "http://proxy:1080"},
        {"http://@proxy", "proxy", 1080, "", "http://proxy:1080"},
        {"a:b@[::1]:9", "::1", 9, "Basic YTpi", "http://[::1]:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto endpoint = parse_proxy_url(c.url);
        ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->authorization, c.authorization);
        EXPECT_EQ(endpoint->redacted, c.redacted);
    }
}

TEST(ProxyUrl, RefusesOtherSchemesAndMalformedUrlsWithoutShowingCredentials) {
    const struct {
        const char* url;
        std::string error;
    } cases[] = {
        {"socks4://u:secret@s:1080", "unsupported proxy scheme `socks4`"},
        {"socks4a://s", "unsupported proxy scheme `socks4a`"},
        {"SOCKS5://s", "unsupported proxy scheme `socks5`"},
        {"socks5h://s", "unsupported proxy scheme `socks5h`"},
        {"https://u:secret@proxy:443", "unsupported proxy scheme `https`"},
        {"", "invalid proxy URL (no host)"},
        {"http://", "invalid proxy URL (no host)"},
        {"http://u:secret@", "invalid proxy URL (no host)"},
        {"http://u:secret@:3128", "invalid proxy URL (no host)"},
        {"://proxy", "invalid proxy URL (malformed scheme)"},
        {"1http://proxy", "invalid proxy URL (malformed scheme)"},
        {"http://proxy:3128/path", "invalid proxy URL (a path, query or fragment)"},
        {"http://proxy:0", "invalid proxy URL (malformed port)"},
        {"http://proxy:65536", "invalid proxy URL (malformed port)"},
        {"http://proxy:-1", "invalid proxy URL (malformed port)"},
        {"http://proxy:31a", "invalid proxy URL (malformed port)"},
        {"http://u:secret@proxy:secret", "invalid proxy URL (malformed port)"},
        {"http://::1:3128", "invalid proxy URL (an IPv6 address without brackets)"},
        {"http://[::1", "invalid proxy URL (unterminated IPv6 address)"},
        {"http://[::g]:1", "invalid proxy URL (malformed IPv6 address)"},
        {"http://[10.0.0.1]", "invalid proxy URL (malformed IPv6 address)"},
        {"http://[::1]x", "invalid proxy URL (malformed host)"},
        {"http://pro xy", "invalid proxy URL (malformed host)"},
        {"http://proxy?x=1", "invalid proxy URL (malformed host)"},
        {"http://u:secret%zz@proxy",
         "invalid proxy URL (malformed percent-encoding in the credentials)"},
        {"http://u:secret%4@proxy",
         "invalid proxy URL (malformed percent-encoding in the credentials)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto endpoint = parse_proxy_url(c.url);
        ASSERT_FALSE(endpoint.has_value()) << endpoint->redacted;
        EXPECT_EQ(endpoint.error(), c.error);
    }
}

TEST(ProxySettings, BypassesTheHostsNoProxyNames) {
    const struct {
        const char* no_proxy;
        const char* host;
        bool bypassed;
    } cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"api.example.com", "example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "api.example.com", true},
        {"..example.com", "api.example.com", false},  // only one leading dot is dropped
        {"Example.COM", "API.example.com", true},
        {"example.com.", "api.example.com", true},
        {"example.com", "api.example.com.", true},
        {"localhost", "localhost", true},
        {"localhost", "notlocalhost", false},
        // "*" only as the whole value.
        {"*", "anything.at.all", true},
        {"*", "10.0.0.1", true},
        {"*,example.com", "other.org", false},
        {"example.com, *", "other.org", false},
        {" * ", "other.org", false},
        {"*.example.com", "api.example.com", false},  // no wildcards inside an entry
        // Separators: commas and blanks, repeated or at the ends.
        {"a.org, example.com", "api.example.com", true},
        {"  a.org ,\texample.com  ", "example.com", true},
        {"a.org example.com", "example.com", true},
        {",,example.com,,", "example.com", true},
        {"", "example.com", false},
        {" , ", "example.com", false},
        {".", "example.com", false},
        // An entry with a port is compared whole and matches no host.
        {"example.com:443", "example.com", false},
        // IP addresses: the same address, never a suffix or a range.
        {"10.0.0.1", "10.0.0.1", true},
        {"0.0.1", "10.0.0.1", false},
        {"10.0.0.0/8", "10.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"[::1]", "[::1]", true},
        {"0:0:0:0:0:0:0:1", "[::1]", true},
        {"[FE80::1]", "fe80::1", true},
        {"::1", "::2", false},
        {"::1", "localhost", false},
        {"localhost", "::1", false},
        {"example.com", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.no_proxy << "\" for " << c.host);
        ProxySettings settings;
        settings.no_proxy = c.no_proxy;
        EXPECT_EQ(settings.bypasses(c.host), c.bypassed);
    }
}

}  // namespace
}  // namespace trevalo::upstream

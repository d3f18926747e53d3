#include "upstream/proxy.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace trevalo::upstream

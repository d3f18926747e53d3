#include <gtest/gtest.h>

#include <string>

#include "ca_roots/test_roots.hpp"
#include "upstream/http_client.hpp"
#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream {
namespace {

TEST(TrustedRoots, RefuseABundleWithoutCertificates) {
    for (const std::string pem :
         {"", "not a certificate",
          "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        SCOPED_TRACE(pem);
        const auto roots = TrustedRoots::from_pem(pem);
        ASSERT_FALSE(roots);
        EXPECT_EQ(roots.error(), "no trusted root certificates");
    }
}

TEST(TrustedRoots, AClientNeedsThem) {
    const auto refused = HttpClient::create(ClientOptions{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls);
    EXPECT_EQ(refused.error().message, "no trusted root certificates");

    auto roots = TrustedRoots::from_pem(ca_roots::test_roots_pem());
    ASSERT_TRUE(roots) << roots.error();
    ClientOptions options;
    options.trusted_roots = std::move(*roots);
    EXPECT_TRUE(HttpClient::create(options));
}

}  // namespace
}  // namespace trevalo::upstream

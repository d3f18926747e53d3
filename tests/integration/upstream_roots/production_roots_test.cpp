// The public roots, which the production server trusts and this program links alone.

#include <gtest/gtest.h>

#include <fstream>

#include "ca_roots/public_roots.hpp"
#include "support/run.hpp"
#include "support/upstream/environment.hpp"
#include "support/upstream/test_server.hpp"
#include "support/upstream/tls_material.hpp"
#include "upstream/http_client.hpp"
#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream::testing {
namespace {

using trevalo::testing::run;

// The certificate body of a PEM text, without its armour lines.
std::string base64_body(const std::string& pem) {
    // The newline is part of the marker, so that start falls on the first character of the encoded
    // data.
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::size_t start = pem.find(begin) + begin.size();
    // The second argument of substr is a length, hence the subtraction. Line breaks within the
    // body are kept.
    return pem.substr(start, pem.find("-----END CERTIFICATE-----") - start);
}

TEST(ProductionRoots, HoldPublicRootsButNotTheTestRoot) {
    const std::string_view roots = ca_roots::public_roots_pem();
    // Guards the next check, which an empty bundle would pass as well.
    EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
    // Searches for the encoded body alone, so that the armour lines, which every certificate
    // shares, play no part in the match.
    EXPECT_EQ(roots.find(base64_body(fixture_root_pem())), std::string_view::npos);
}

TEST(ProductionRoots, RefuseTheTestServerWhateverTheEnvironmentSays) {
    TestServer server(
        [](Exchange& exchange) -> asio::awaitable<bool> {
            co_return co_await exchange.respond(200, "should not be reached");
        },
        fixture_identity());
    TemporaryDirectory store;
    const std::string root = fixture_root_pem();
    // Stored under the hashed name by which OpenSSL looks up a certificate in SSL_CERT_DIR.
    std::ofstream(store.path() / hashed_file_name(root)) << root;
    const std::string bundle =
        (std::filesystem::path(TREVALO_FIXTURES_DIR) / "tls/root_ca.pem").string();
    ScopedEnvironment environment(ScopedEnvironment::without_proxies({
        {"SSL_CERT_FILE", bundle},
        {"SSL_CERT_DIR", store.path().string()},
        {"CURL_CA_BUNDLE", bundle},
    }));
    auto roots = TrustedRoots::from_pem(ca_roots::public_roots_pem());
    ASSERT_TRUE(roots) << roots.error();
    ClientOptions options;
    options.trusted_roots = std::move(*roots);
    // Created only after the environment is in place, so whatever is read from it, now or during
    // the request, points at the test root.
    auto client = HttpClient::create(std::move(options));
    ASSERT_TRUE(client);

    asio::io_context ioc;
    Request request;
    request.method = Method::Get;
    // The test certificate is valid for localhost, so the name cannot be the reason for the
    // refusal and only the missing root is left.
    request.url = "https://localhost:" + std::to_string(server.port()) + "/v1/models";
    auto response = run(ioc, client->perform(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Tls) << response.error().message;
    // The handshake has to fail before the request, with its headers, leaves the client.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace trevalo::upstream::testing

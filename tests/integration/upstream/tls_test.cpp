/*
 * Checks whom the client trusts over TLS: servers that chain to the roots linked into the program,
 * over TLS newer than 1.1, and no redirect down to http. Each test starts a TestServer with a
 * chosen identity and sends one or more requests to it. The refusals are checked twice, by the
 * kind of the error and by a server that recorded no request, since nothing may be sent before the
 * handshake has succeeded.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fstream>

#include "client_fixture.hpp"
#include "support/upstream/tls_material.hpp"

namespace trevalo::upstream::testing {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(HttpClientTls, VerifiesServersAgainstTheLinkedRootsOfferingOnlyHttp11) {
    TestServer server(answer("secure"), fixture_identity());
    asio::io_context ioc;
    const HttpClient client = make_client();
    // A host name and an IP address are matched against different kinds of certificate entries, so
    // both are tried.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const std::string url =
            "https://" + host + ":" + std::to_string(server.port()) + "/v1/models";
        auto response = run(ioc, client.perform(get(url)));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "secure");
    }
    EXPECT_EQ(server.alpn_offered(), "http/1.1");
}

TEST(HttpClientTls, RefusesAServerWhoseRootIsOnlyInASystemStyleStore) {
    const IssuedChain chain = issue_chain();
    // Makes sure that the chain is valid under its own root; otherwise a refusal below would say
    // nothing about the store.
    ASSERT_TRUE(chain_verifies(chain.root_pem, chain.leaf.certificate_pem));
    TemporaryDirectory store;
    write_file(store.path() / "ca-certificates.crt", chain.root_pem);
    // OpenSSL finds certificates in a directory by a file name made from the subject's hash, so
    // the root is stored under that name besides the bundle.
    write_file(store.path() / hashed_file_name(chain.root_pem), chain.root_pem);
    const std::string bundle = (store.path() / "ca-certificates.crt").string();

    TestServer server(answer("should not be reached"), chain.leaf);
    asio::io_context ioc;
    // Everything OpenSSL or curl might read to find a system store points at the new root.
    const HttpClient client =
        make_client(test_client_options(), {{"SSL_CERT_FILE", bundle},
                                            {"SSL_CERT_DIR", store.path().string()},
                                            {"CURL_CA_BUNDLE", bundle}});
    // OpenSSL reads these variables from the process itself, so they are set there too while the
    // request runs.
    ScopedEnvironment during_request(
        {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", store.path().string()}});
    auto response = run(ioc, client.perform(get(server.url("/"))));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Tls) << response.error().message;
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTls, RefusesAServerThatSpeaksNothingNewerThanTls11) {
    TlsIdentity old = fixture_identity();
    // The certificate stays the one the client accepts elsewhere, which leaves the protocol
    // version as the only reason to refuse.
    old.max_protocol_version = TLS1_1_VERSION;
    TestServer server(answer("should not be reached"), old);
    asio::io_context ioc;
    auto response = run(ioc, make_client().perform(get(server.url("/"))));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Tls) << response.error().message;
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTls, RefusesRedirectsFromHttpsToHttp) {
    TestServer plain(answer("downgraded"));
    TestServer server(
        [&](Exchange& exchange) -> asio::awaitable<bool> {
            co_return co_await exchange.respond(302, "", location_header(plain.url("/landing")));
        },
        fixture_identity());
    asio::io_context ioc;
    auto response = run(ioc, make_client().perform(get(server.url("/start"))));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect) << response.error().message;
    // The error alone would not show that the plain server was left alone: the client must not
    // contact it even once.
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace trevalo::upstream::testing

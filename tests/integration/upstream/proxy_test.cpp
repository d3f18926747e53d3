/*
 * Sends requests through local servers that play the proxy and the origin, then checks what each
 * side recorded to see which route was taken. Each test starts its servers, passes the proxy's URL
 * to make_client in a map of variables and drives the client's coroutine to its end with run on
 * its own io_context. For https URLs the proxy gets a CONNECT and the provider gets the request
 * inside TLS; for http URLs the proxy is sent the request itself.
 */
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "support/upstream/tls_material.hpp"

namespace trevalo::upstream::testing {
namespace {

TEST(HttpClientProxy, TunnelsHttpsThroughTheProxyOfHttpsProxy) {
    TestServer provider(answer(R"({"object":"list"})"), fixture_identity());
    // The proxy is given the provider's port, so a tunnel asked for under a public host name ends
    // at the local server.
    ConnectProxy proxy(provider.port());
    asio::io_context ioc;
    const HttpClient client = make_client(test_client_options(), {{"HTTPS_PROXY", proxy.url()}});

    auto response = run(ioc, client.perform(post_json("https://api.openai.com/v1/chat/completions",
                                                      "{}", {{"Authorization", "Bearer sk-key"}})));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, R"({"object":"list"})");

    const auto tunnels = proxy.requests();
    // ASSERT rather than EXPECT, because the checks below index element 0.
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].target, "api.openai.com:443");
    EXPECT_EQ(tunnels[0].count("Authorization"), 0u);  // the key stays inside the tunnel
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Inside the tunnel the client talks to the origin itself, so the target is only the path. A
    // plain http request through a proxy carries the whole URL instead.
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-key");
}

TEST(HttpClientProxy, StreamsOpenOnTheProvidersAnswerNotTheProxys) {
    TestServer provider(
        [](Exchange& exchange) -> asio::awaitable<bool> {
            // A status unlike the proxy's 2xx tells the two answers apart: a stream opened on the
            // CONNECT answer could not report 401.
            co_return co_await exchange.respond(401, "bad key");
        },
        fixture_identity());
    ConnectProxy proxy(provider.port());
    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options(), {{"HTTPS_PROXY", proxy.url()}});
    auto stream =
        run(ioc, client.open_stream(get("https://api.groq.com/openai/v1/chat/completions")));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->status(), 401);
    auto body = run(ioc, stream->read_to_end());
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "bad key");
}

TEST(HttpClientProxy, VerifiesTheRequestedHostThroughTheTunnel) {
    TestServer provider(answer("impostor"), fixture_identity());
    ConnectProxy proxy(provider.port());
    asio::io_context ioc;
    // The lower-case spelling of the variable has to work as well.
    const HttpClient client = make_client(test_client_options(), {{"https_proxy", proxy.url()}});
    auto response = run(ioc, client.perform(get("https://not-in-the-certificate.example/v1")));
    ASSERT_FALSE(response);
    // Tls rather than Connect shows that the tunnel itself opened and that the certificate check
    // inside it refused the host.
    EXPECT_EQ(response.error().kind, HttpErrorKind::Tls) << response.error().message;
    EXPECT_TRUE(provider.requests().empty());
}

// What the proxy answers to CONNECT decides: anything but 2xx, an answer that is no HTTP, and
// bytes after the answer (they would be read as the server's, ahead of TLS) all fail the request
// before anything is sent inside the tunnel.
TEST(HttpClientProxy, RefusesTunnelsTheProxyDidNotOpenCleanly) {
    struct Case {
        std::string answer;
        std::string error;
    };
    for (const Case& c : {
             Case{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
                  "CONNECT tunnel failed, response 407"},
             Case{"SSH-2.0-OpenSSH\r\n\r\n",
                  "CONNECT tunnel failed, invalid answer from the proxy"},
             Case{"HTTP/1.1 200 Connection established\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected",
                  "CONNECT tunnel failed, the proxy sent data after its answer"},
         }) {
        SCOPED_TRACE(c.error);
        TestServer proxy([&](Exchange& exchange) -> asio::awaitable<bool> {
            // One write carries the whole answer, so in the third case the extra response follows
            // the 200 without waiting for the client.
            co_await exchange.write(c.answer);
            char byte = 0;
            // Reads and drops what the client sends until the connection ends. Leaving at once
            // would close it, and the client might then fail for that reason and not because of
            // the answer.
            while (co_await exchange.connection.read_some(asio::buffer(&byte, 1)) > 0) {
            }
            co_return false;
        });
        asio::io_context ioc;
        const HttpClient client = make_client(guarded_options(), {{"HTTPS_PROXY", proxy.url("")}});
        auto response = run(ioc, client.perform(get("https://api.openai.com/v1/models")));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
        EXPECT_NE(response.error().message.find(c.error), std::string::npos)
            << response.error().message;
    }
}

TEST(HttpClientProxy, HonoursUpperCaseHttpProxyForHttpUrls) {
    TestServer proxy(answer("via proxy"));
    asio::io_context ioc;
    const HttpClient client = make_client(test_client_options(), {{"HTTP_PROXY", proxy.url("")}});
    // The .invalid domain is reserved and never resolves, so the request can succeed only by way
    // of the proxy.
    auto response = run(ioc, client.perform(get("http://origin.invalid/path?q=1")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy for plain http needs the absolute URL in the request line to know the origin; the
    // query has to survive too.
    EXPECT_EQ(requests[0].target, "http://origin.invalid/path?q=1");
}

TEST(HttpClientProxy, NoProxyHostsAreReachedDirectly) {
    TestServer proxy(answer("via proxy"));
    TestServer origin(answer("direct"));
    asio::io_context ioc;
    const HttpClient client =
        make_client(test_client_options(),
                    {{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", "localhost,127.0.0.1"}});
    auto response = run(ioc, client.perform(get(origin.url("/"))));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace trevalo::upstream::testing

// Both routers in process: which routes each socket has, which the key check guards, and the
// order of the layers around them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/base_path.hpp"
#include "api/routers.hpp"
#include "diag/capture.hpp"
#include "integration/http/harness.hpp"
#include "unit/http/run.hpp"

namespace trevalo::api {
namespace {

using http::testing::TempDir;

constexpr std::string_view kForwardedFor = "x-forwarded-for";

// What the test endpoints saw of the requests that reached them.
struct Seen {
    // In order of arrival. A request that a layer or the router answers itself adds nothing, so
    // this tells a refusal from a call.
    std::vector<std::string> paths;
    // From the latest request that carried one; stays empty until then.
    std::optional<BasePath> base_path;
};

Endpoint recording(std::shared_ptr<Seen> seen) {
    // The closure shares ownership of seen, so the record outlives the function that built it. As
    // this is a coroutine, its captures live in the closure and not in the coroutine frame: the
    // router holding the endpoint must outlive the call.
    return [seen](const AppState& state,
                  http::Request& request) -> boost::asio::awaitable<http::Response> {
        seen->paths.emplace_back(request.path());
        // Null when no layer has stored a base path in the request.
        if (const auto* base = request.values.get<BasePath>()) seen->base_path = *base;
        // The endpoint works on the shared state: /metrics shows what it counts.
        state.metrics->record_request();
        co_return http::Response::text(200, "endpoint " + std::string(request.path()));
    };
}

struct Routers {
    // The two sockets' routers, built over one state. The state kept here shares its metrics with
    // theirs, so a test can count through it and read the result from /metrics.
    http::Router rpc;
    http::Router rest;
    AppState state;
    // Has its own initializer, so make_routers can list the first three members and still get a
    // record to hand to the endpoints.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Both routers over an empty registry, with a key store in `dir` holding one enabled key (and
// one disabled), or without a store.
Routers make_routers(const TempDir* dir, config::Config config = {}, std::string* key = nullptr) {
    // Stays null without a directory, which is how a server without a key store is set up.
    std::shared_ptr<middleware::ApiKeyManager> store;
    if (dir != nullptr) {
        // The database lives in the caller's directory, so the TempDir has to outlive the routers;
        // the tests declare it first.
        auto opened = middleware::ApiKeyManager::open((dir->path() / "apikeys.db").string());
        EXPECT_TRUE(opened.has_value());
        store = std::make_shared<middleware::ApiKeyManager>(std::move(*opened));
        auto created = store->create("test", std::nullopt);
        EXPECT_TRUE(created.has_value());
        // create returns the key as a client sends it, and this is where a test gets hold of it.
        if (key != nullptr) *key = *created;
        auto disabled = store->create("gone", std::nullopt);
        EXPECT_TRUE(store->disable(*disabled).has_value());
    }
    // No providers or models are needed, since the REST endpoints are replaced by the recording
    // one.
    AppState state = make_app_state({
        .config = std::move(config),
        .upstream_options = {},
        .providers = {},
        .registry = std::make_shared<const registry::Registry>(),
        .operation_logger = std::make_shared<logging::OperationLogger>(),
        .log_reload_handle = diag::ReloadHandle(),
        .log_level = "info",
        .api_key_manager = store,
        .mcp_manager = nullptr,
        .models_config = {},
        .models_config_path = "modelsconfig.yml",
    });
    // The default AdminAuth has no credential configured, so /rpc refuses whatever token it is
    // sent. The REST router is filled in afterwards because its endpoints need seen, which exists
    // once this object does.
    Routers routers{create_rpc_router(state, std::make_shared<const middleware::AdminAuth>()),
                    http::Router(), state};
    const Endpoint endpoint = recording(routers.seen);
    // The same endpoint serves the five routes; the recorded path tells which of them was hit.
    routers.rest =
        create_rest_router(state, RestEndpoints{endpoint, endpoint, endpoint, endpoint, endpoint});
    return routers;
}

// Runs one request through the router with its layers, without a socket. There is no peer address
// either, so the rate limit sees an address only if a header names one.
http::Response send(const http::Router& router, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request = http::Request::make(std::move(method), std::move(target));
    for (auto& [name, value] : headers) request.headers.append(std::move(name), std::move(value));
    return http::testing::handle(router, request);
}

TEST(RoutersTest, EachSocketAnswersItsOwnPaths) {
    TempDir dir;
    std::string key;
    Routers routers = make_routers(&dir, {}, &key);
    // Sent with each case, so that a 401 cannot hide the 404 or 405 a case is about.
    const std::string bearer = "Bearer " + key;
    struct Case {
        std::string name;
        bool rest;
        std::string method;
        std::string path;
        std::uint16_t status;
        // Expected allow header; empty stands for a missing one.
        std::string allow;
    };
    const std::vector<Case> cases = {
        {"rest chat", true, "POST", "/v1/chat/completions", 200, ""},
        {"rest models", true, "GET", "/v1/models", 200, ""},
        {"rest speech", true, "POST", "/v1/audio/speech", 200, ""},
        {"rest transcriptions", true, "POST", "/v1/audio/transcriptions", 200, ""},
        {"rest embeddings", true, "POST", "/v1/embeddings", 200, ""},
        {"rest metrics", true, "GET", "/metrics", 200, ""},
        {"rest health", true, "GET", "/health", 200, ""},
        {"rest discovery", true, "GET", "/.well-known/nimbraservice.json", 200, ""},
        {"rest: GET of a POST route", true, "GET", "/v1/embeddings", 405, "POST"},
        {"rest: POST of a GET route", true, "POST", "/health", 405, "GET,HEAD"},
        {"rest: no trailing-slash variant", true, "GET", "/health/", 404, ""},
        {"rest: unknown version", true, "GET", "/v2/models", 404, ""},
        {"rest: admin paths", true, "POST", "/rpc", 404, ""},
        {"rest: openrpc", true, "GET", "/openrpc.json", 404, ""},
        {"rpc health", false, "GET", "/health", 200, ""},
        {"rpc: POST health", false, "POST", "/health", 405, "GET,HEAD"},
        {"rpc openrpc", false, "GET", "/openrpc.json", 200, ""},
        {"rpc discovery", false, "GET", "/.well-known/nimbraservice.json", 200, ""},
        // No admin credential is configured: a client key is no admin token, whatever the method.
        {"rpc: POST rpc with a client key", false, "POST", "/rpc", 403, ""},
        {"rpc: GET rpc with a client key", false, "GET", "/rpc", 403, ""},
        {"rpc: metrics", false, "GET", "/metrics", 404, ""},
        {"rpc: REST routes", false, "GET", "/v1/models", 404, ""},
        {"rpc: chat", false, "POST", "/v1/chat/completions", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = send(c.rest ? routers.rest : routers.rpc, c.method, c.path,
                                   {{"authorization", bearer}});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.get("allow").value_or(""), c.allow);
    }
    // Exactly the five successful /v1 calls in table order. The documents are answered without
    // these endpoints, and the GET of /v1/embeddings that got a 405 did not reach one, so that
    // path appears once.
    EXPECT_EQ(routers.seen->paths,
              (std::vector<std::string>{"/v1/chat/completions", "/v1/models", "/v1/audio/speech",
                                        "/v1/audio/transcriptions", "/v1/embeddings"}));
}

TEST(RoutersTest, DocumentsAreFixedAndHealthIsTheSameOnBothSockets) {
    Routers routers = make_routers(nullptr);  // no key store: documents do not care
    const auto rest_health = send(routers.rest, "GET", "/health");
    const auto rpc_health = send(routers.rpc, "GET", "/health");
    // Compared as text, so the order of the keys and the lack of blanks are fixed too.
    EXPECT_EQ(rest_health.bytes(),
              R"({"service":"nimbra_trevalo_server","status":"ok","version":"0.1.0"})");
    EXPECT_EQ(rpc_health.bytes(), rest_health.bytes());
    EXPECT_EQ(rest_health.headers.get("content-type"), "application/json");

    const auto discovery = send(routers.rest, "GET", "/.well-known/nimbraservice.json");
    EXPECT_EQ(discovery.bytes(),
              R"({"description":"OpenAI-compatible REST API for Trevalo",)"
              R"("name":"nimbra_trevalo_server","protocol":"rest","socket":"rest",)"
              R"("title":"Trevalo REST API","version":"0.1.0"})");
    EXPECT_EQ(send(routers.rpc, "GET", "/.well-known/nimbraservice.json").bytes(),
              R"({"description":"JSON-RPC 2.0 admin interface and OpenAI-compatible API for )"
              R"(Trevalo","name":"nimbra_trevalo_server","protocol":"openrpc","socket":"rpc",)"
              R"("title":"Trevalo Server","version":"0.1.0"})");

    // Still zero after the health and discovery requests above: fetching documents is not counted.
    EXPECT_EQ(send(routers.rest, "GET", "/metrics").bytes(),
              R"({"errors_total":0,"requests_total":0,"unique_ips":0})");
    // Counted through the test's copy of the state and visible through the router, so both hold
    // the same metrics object. The /metrics request before it has added nothing.
    routers.state.metrics->record_request();
    routers.state.metrics->record_error();
    EXPECT_EQ(send(routers.rest, "GET", "/metrics").bytes(),
              R"({"errors_total":1,"requests_total":1,"unique_ips":0})");
}

TEST(RoutersTest, TheKeyCheckGuardsTheV1RoutesOnly) {
    TempDir dir;
    std::string key;
    Routers with_store = make_routers(&dir, {}, &key);
    // Has no store at all, so even the key that passes on the other server must be refused here.
    Routers without_store = make_routers(nullptr);
    struct Case {
        std::string name;
        std::optional<std::string> authorization;
        bool passes;
    };
    // The header must match exactly: "Bearer" with its capital, one blank, then the key with
    // nothing after it. Nothing is trimmed or folded.
    const std::vector<Case> cases = {
        {"no header", std::nullopt, false},
        {"enabled key", "Bearer " + key, true},
        {"no blank after Bearer", "Bearer" + key, false},
        {"lower-case prefix", "bearer " + key, false},
        {"key followed by a blank", "Bearer " + key + " ", false},
        {"unknown key", "Bearer sk-00000000000000000000000000000000", false},
        {"Basic scheme", "Basic " + key, false},
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/v1/models", "/v1/embeddings"}) {
            SCOPED_TRACE(c.name + " " + path);
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.authorization) headers.emplace_back("authorization", *c.authorization);
            // GET on the POST route: the check answers before the 405.
            const auto response = send(with_store.rest, "GET", path, headers);
            // What lies behind the check: /v1/models has a GET route, while /v1/embeddings takes
            // POST and answers 405. Without a valid key both give 401, so a refused caller does
            // not learn which methods exist.
            const std::uint16_t passed = path == "/v1/models" ? 200 : 405;
            EXPECT_EQ(response.status, c.passes ? passed : 401);
            if (!c.passes) {
                const auto body = nlohmann::json::parse(response.bytes());
                EXPECT_EQ(body["error"]["type"], "invalid_request_error");
                EXPECT_TRUE(body["error"]["message"].is_string());
                EXPECT_EQ(response.bytes().find(key), std::string::npos) << "never echoes a key";
            }
            // Without a store no key is enabled.
            EXPECT_EQ(send(without_store.rest, "GET", path, headers).status, 401);
        }
    }
    // A disabled key is refused; documents need no key at all.
    for (const std::string path : {"/metrics", "/health", "/.well-known/nimbraservice.json"}) {
        EXPECT_EQ(send(without_store.rest, "GET", path).status, 200) << path;
    }
    // Of the 14 requests to this server two pass the check, and one of those ends in a 405.
    // Neither that nor a 401 is counted.
    EXPECT_EQ(with_store.state.metrics->requests_total(), 1u) << "only the passed GET /v1/models";
}

TEST(RoutersTest, LayersRunInOrderRateLimitThenCorsThenTracingThenKeyCheck) {
    TempDir dir;
    config::Config config;
    // A thousand seconds per request, so the burst of 2 is the whole budget for the test.
    config.rate_limit_rps = 0.001;  // nothing comes back during the test
    config.rate_limit_burst = 2;
    Routers routers = make_routers(&dir, config);
    // Set up after the routers, so that nothing from building them is in it.
    diag::ScopedCapture capture;
    // The address ties these requests to one budget, and the origin gives CORS a reason to add its
    // headers, so their absence later on means something.
    const std::vector<std::pair<std::string, std::string>> client = {
        {std::string(kForwardedFor), "203.0.113.7"}, {"origin", "https://app.example"}};

    // A preflight to a guarded route is answered by CORS without a key, and counts.
    const auto preflight = send(routers.rest, "OPTIONS", "/v1/chat/completions",
                                {client[0], client[1], {"access-control-request-method", "POST"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "*");
    // The key check sits inside CORS and tracing: its refusal has both.
    const auto refused = send(routers.rest, "POST", "/v1/chat/completions", client);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers.get("access-control-allow-origin"), "*");
    EXPECT_TRUE(capture.contains("finished processing request"));
    // Leaves the capture empty, so that the check after the loop covers the limited requests
    // alone.
    capture.clear();

    // The burst of 2 is spent: the rate limit answers before CORS and tracing.
    for (const std::string path : {"/v1/chat/completions", "/health", "/v2/nowhere"}) {
        SCOPED_TRACE(path);
        const auto limited = send(routers.rest, "GET", path, client);
        EXPECT_EQ(limited.status, 429);
        EXPECT_EQ(limited.bytes(),
                  R"({"error":{"message":"Rate limit exceeded","type":"rate_limit_error"}})");
        EXPECT_EQ(limited.headers.get("content-type"), "application/json");
        EXPECT_FALSE(limited.headers.contains("access-control-allow-origin"));
        // CORS did not touch the answer at all, not even with the header that goes with varying
        // origins.
        EXPECT_FALSE(limited.headers.contains("vary"));
        EXPECT_FALSE(limited.headers.contains("retry-after"));
    }
    EXPECT_TRUE(capture.events().empty()) << "a refused request leaves no trace";

    // Each socket has its own budget; a request that names no address is never limited.
    EXPECT_EQ(send(routers.rpc, "GET", "/health", client).status, 200);
    // Five requests are more than the burst of 2, so a shared budget for requests without an
    // address would show.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send(routers.rest, "GET", "/health").status, 200);
    // A different address is not held to the first one's spent budget.
    EXPECT_EQ(send(routers.rest, "GET", "/health", {{"x-real-ip", "198.51.100.9"}}).status, 200);
}

TEST(RoutersTest, RequestValuesReachTheEndpointAndConfiguredOriginsAreHonoured) {
    TempDir dir;
    std::string key;
    config::Config config;
    config.cors_origins = {"https://app.example"};
    Routers routers = make_routers(&dir, config, &key);
    // The prefix ends in a slash to show that it is dropped: /svc/llm/ reaches the endpoint as
    // /svc/llm, ready to have a path appended.
    const auto allowed = send(routers.rest, "GET", "/v1/models",
                              {{"authorization", "Bearer " + key},
                               {"x-forwarded-prefix", "/svc/llm/"},
                               {"origin", "https://app.example"}});
    EXPECT_EQ(allowed.status, 200);
    // With a configured list the origin itself is sent back, not the "*" of the default
    // configuration.
    EXPECT_EQ(allowed.headers.get("access-control-allow-origin"), "https://app.example");
    ASSERT_TRUE(routers.seen->base_path.has_value());
    EXPECT_EQ(routers.seen->base_path->value, "/svc/llm");

    const auto other = send(routers.rpc, "GET", "/health", {{"origin", "https://evil.example"}});
    // A foreign origin is still served. CORS only leaves out the header, and it is the browser
    // that then keeps the answer from the page. Asking the other router shows that the list
    // applies to both sockets.
    EXPECT_EQ(other.status, 200);
    EXPECT_FALSE(other.headers.contains("access-control-allow-origin"));
}

TEST(RoutersTest, HeadOfAGetRouteSendsTheHeadersWithoutTheBody) {
    Routers routers = make_routers(nullptr);
    // Needs a real connection: what HEAD leaves out can be seen only in the bytes on the wire.
    http::testing::TestServer server([&](http::Router& router, http::testing::TestServer&) {
        router = std::move(routers.rest);
    });
    http::testing::Client client(server.path());
    // Both requests go out in one write on one connection, so the second reply follows directly on
    // the first.
    client.send("HEAD /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
    // The client has to be told, or it would take the content-length at its word and wait for 67
    // bytes that do not come.
    const auto head = client.read_reply(/*head_only=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get("content-type"), "application/json");
    // The length of the health document that a GET would return, although no body follows.
    EXPECT_EQ(head->headers.get("content-length"), "67");
    // Had the body been sent, it would be read as the next reply's head.
    const auto get = client.read_reply();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body.size(), 67u);
}

}  // namespace
}  // namespace trevalo::api

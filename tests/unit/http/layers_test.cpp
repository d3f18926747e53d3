/*
 * Sends requests through small routers wrapped in the CORS or trace layer and checks the response
 * or the captured diagnostic events. `status_handler` counts its calls, which shows whether a
 * request got past the layer to its route. In the trace tests the `ScopedCapture` is created
 * before the request is handled, and its events are read afterwards by position, so the order in
 * which they are emitted is part of the check.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "http/cors.hpp"
#include "http/trace.hpp"
#include "run.hpp"

namespace trevalo::http {
namespace {

using testing::run;

// The layer sends these names as one header value. `get_all` must return exactly this one string,
// also when the request has no `Origin` or its origin is refused.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// The handler keeps a reference to `calls`, so the counter has to outlive the handler's last run.
// The coroutine reads its captures through the closure, so the router that holds the handler must
// also live until the response is done.
Handler status_handler(std::uint16_t status, int& calls) {
    return [status, &calls](Request&) -> asio::awaitable<Response> {
        ++calls;
        co_return Response::text(status, "body");
    };
}

TEST(CorsLayerTest, AnswersEveryOptionsRequestAndMarksTheOthers) {
    struct Case {
        std::string method;
        bool preflight_headers;  // origin and access-control-request-method sent
    };
    // OPTIONS is answered by the layer even without the preflight headers, and POST goes on to the
    // handler even with them. GET hits a route that only takes POST: the 405 still carries the
    // CORS headers, so the layer also covers responses that no handler made.
    for (const Case& c :
         {Case{"OPTIONS", true}, Case{"OPTIONS", false}, Case{"GET", false}, Case{"POST", true}}) {
        SCOPED_TRACE(c.method);
        int calls = 0;
        Router router;
        router.route("/v1/chat/completions", post(status_handler(201, calls)));
        router.layer(cors_layer());
        Request request = Request::make(c.method, "/v1/chat/completions");
        if (c.preflight_headers) {
            request.headers.append("Origin", "http://example.com");
            request.headers.append("Access-Control-Request-Method", "POST");
        }
        const Response response = testing::handle(router, request);
        EXPECT_EQ(response.headers.get("access-control-allow-origin"), "*");
        EXPECT_EQ(response.headers.get_all("vary"), (std::vector<std::string_view>{kVary}));
        if (c.method == "OPTIONS") {
            // Zero calls and an empty 200 show that the layer replied itself; the handler would
            // have given 201 with `body`.
            EXPECT_EQ(calls, 0);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.bytes(), "");
            EXPECT_EQ(response.headers.get("access-control-allow-methods"), "*");
            EXPECT_EQ(response.headers.get("access-control-allow-headers"), "*");
        } else {
            EXPECT_EQ(calls, c.method == "POST" ? 1 : 0);
            EXPECT_EQ(response.status, c.method == "POST" ? 201 : 405);
            EXPECT_FALSE(response.headers.contains("access-control-allow-methods"));
        }
    }
}

TEST(CorsLayerTest, AListOfOriginsAllowsOnlyThoseOrigins) {
    // The empty item is there to meet an `Origin` header sent with an empty value, which must not
    // count as a match.
    const std::vector<std::string> listed = {"https://app.example", "", "http://localhost:3000"};
    struct Case {
        std::string name;
        std::vector<std::string> configured;
        std::optional<std::string> origin;
        // Null means the response header must be absent. Otherwise it repeats the request's
        // origin, or is `*` when the list holds a star.
        std::optional<std::string_view> allowed;
    };
    const std::vector<Case> cases = {
        {"listed", listed, "https://app.example", "https://app.example"},
        {"second listed", listed, "http://localhost:3000", "http://localhost:3000"},
        {"not listed", listed, "https://evil.example", std::nullopt},
        {"compared exactly", listed, "https://APP.example", std::nullopt},
        {"no origin header", listed, std::nullopt, std::nullopt},
        {"empty item matches nothing", listed, "", std::nullopt},
        {"a star in the list allows any", {"https://a.example", "*"}, "https://b.example", "*"},
        {"empty list allows none", {}, "https://a.example", std::nullopt},
    };
    for (const auto& c : cases) {
        // The decision on the origin is the same for a preflight and for a real request. A refused
        // origin is not an error: the status stays 200 and POST still runs the handler, and just
        // the allow header is missing.
        for (const std::string method : {"OPTIONS", "POST"}) {
            SCOPED_TRACE(c.name + " " + method);
            int calls = 0;
            Router router;
            router.route("/v1/embeddings", post(status_handler(200, calls)));
            router.layer(cors_layer(AllowedOrigins::from_list(c.configured)));
            Request request = Request::make(method, "/v1/embeddings");
            if (c.origin) request.headers.append("Origin", *c.origin);
            const Response response = testing::handle(router, request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.headers.get("access-control-allow-origin"), c.allowed);
            EXPECT_EQ(response.headers.get_all("vary"), (std::vector<std::string_view>{kVary}));
            EXPECT_EQ(calls, method == "POST" ? 1 : 0);
        }
    }
}

TEST(TraceLayerTest, SpanAndEventsWithTheTokenRedacted) {
    struct Case {
        std::uint16_t status;
        bool failure_event;
    };
    // The 404 case marks the border: a client error gives two events like a success, while 500 and
    // 503 add a third.
    for (const Case& c : {Case{200, false}, Case{404, false}, Case{500, true}, Case{503, true}}) {
        SCOPED_TRACE(c.status);
        diag::ScopedCapture capture;
        int calls = 0;
        Router router;
        router.route("/rpc", post(status_handler(c.status, calls)));
        router.layer(trace_layer());
        // HTTP/1.0 and the extra `x=1` let the span check tell the request's real version from a
        // fixed one, and show that the rest of the query survives redaction.
        Request request = Request::make("POST", "/rpc?token=s3cr3t&x=1", Version::Http10);
        EXPECT_EQ(testing::handle(router, request).status, c.status);

        const auto events = capture.events();
        // The events are indexed below, so a wrong count has to end the test here.
        ASSERT_EQ(events.size(), c.failure_event ? 3u : 2u);
        EXPECT_EQ(events[0].message, "started processing request");
        EXPECT_EQ(events[1].message, "finished processing request");
        EXPECT_EQ(events[1].field("status"), std::to_string(c.status));
        // The time differs from run to run, so just its presence and unit are checked.
        ASSERT_TRUE(events[1].field("latency").has_value());
        EXPECT_TRUE(events[1].field("latency")->ends_with(" ms"));
        // Each event must carry the request span. The formatted `line` is searched as well, since
        // the token could appear there even with the `uri` field redacted.
        for (const auto& event : events) {
            EXPECT_EQ(event.target, "http_trace");
            ASSERT_EQ(event.spans.size(), 1u);
            EXPECT_EQ(event.spans[0].name, "request");
            EXPECT_EQ(event.spans[0].fields,
                      (std::vector<diag::Field>{{"method", "POST"},
                                                {"uri", "/rpc?token=[REDACTED]&x=1"},
                                                {"version", "HTTP/1.0"}}));
            EXPECT_EQ(event.line.find("s3cr3t"), std::string::npos) << event.line;
        }
        if (c.failure_event) {
            // The failure is reported after `finished processing request`, which puts it at index
            // 2.
            EXPECT_EQ(events[2].level, diag::Level::Error);
            EXPECT_EQ(events[2].message, "response failed");
            EXPECT_EQ(events[2].field("classification"),
                      c.status == 500 ? "Status code: 500 Internal Server Error"
                                      : "Status code: 503 Service Unavailable");
        } else {
            EXPECT_EQ(events[0].level, diag::Level::Debug);
            EXPECT_EQ(events[1].level, diag::Level::Debug);
        }
    }
}

TEST(TraceLayerTest, HandlersLogInsideTheRequestSpan) {
    diag::ScopedCapture capture;
    Router router;
    router.route("/", get([](Request& request) -> asio::awaitable<Response> {
                     // The layer stores the span in the request's values before the handler runs.
                     // If the lookup gives null, nothing is logged and the count of three below
                     // fails, instead of the test crashing on a null pointer.
                     const RequestSpan* span = request.values.get<RequestSpan>();
                     if (span) {
                         TREVALO_EVENT(diag::Level::Info, "h").in(span->span).msg("inside");
                     }
                     co_return Response::empty(204);
                 }));
    router.layer(trace_layer());
    Request request = Request::make("GET", "/");
    testing::handle(router, request);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    // Index 1 lies between the layer's start and finish events, so the handler ran while the
    // request was being traced.
    EXPECT_EQ(events[1].message, "inside");
    ASSERT_EQ(events[1].spans.size(), 1u);
    EXPECT_EQ(events[1].spans[0].name, "request");
}

}  // namespace
}  // namespace trevalo::http

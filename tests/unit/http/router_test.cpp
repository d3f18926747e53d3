/*
 * Tests request routing from target to response, along with the Request and Headers types it
 * relies on. Requests are built in memory and run through handle(), so no connection is involved.
 * The router cases cover path and method matching, the nesting of layers around routes and the
 * values that layers pass to handlers. The remaining cases cover splitting a target and the
 * case-insensitive, ordered storage of header fields.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.hpp"

namespace trevalo::http {
namespace {

using testing::answer;
using testing::handle;

// Offers a GET-only path, a POST-only path and one path with a handler for each method.
Router sample_router() {
    Router router;
    router.route("/health", get(answer("health")));
    router.route("/rpc", post(answer("rpc")));
    router.route("/both", std::move(Route().get(answer("get")).post(answer("post"))));
    return router;
}

TEST(RouterTest, MatchesExactPathsAndMethods) {
    struct Case {
        std::string method;
        std::string target;
        std::uint16_t status;
        std::string body;
        std::string allow;  // expected `allow` header, empty when none
    };
    // The path is decided before the method: a trailing slash or a different case gives 404, while
    // a known path with another method gives 405 and lists what it accepts. A GET handler also
    // serves HEAD, which is why /both lists three methods for its two handlers.
    const std::vector<Case> cases = {
        {"GET", "/health", 200, "health", ""},    {"GET", "/health?x=1", 200, "health", ""},
        {"HEAD", "/health", 200, "health", ""},  // the connection drops the body
        {"POST", "/health", 405, "", "GET,HEAD"}, {"DELETE", "/health", 405, "", "GET,HEAD"},
        {"POST", "/rpc", 200, "rpc", ""},         {"GET", "/rpc", 405, "", "POST"},
        {"HEAD", "/rpc", 405, "", "POST"},        {"PUT", "/both", 405, "", "GET,HEAD,POST"},
        {"POST", "/both", 200, "post", ""},       {"GET", "/health/", 404, "", ""},
        {"GET", "/Health", 404, "", ""},          {"GET", "/v2/models", 404, "", ""},
        {"get", "/health", 405, "", "GET,HEAD"},  // methods are case-sensitive
    };
    const Router router = sample_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Request request = Request::make(c.method, c.target);
        const Response response = handle(router, request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.bytes(), c.body);
        EXPECT_EQ(response.headers.get("allow").value_or(""), c.allow);
    }
}

// Records the order in which layers see the request and the response.
Layer recording(std::string name, std::vector<std::string>& log) {
    // The name is copied into the layer but the log is held by reference, so the log must outlive
    // every router that uses the layer.
    return [name, &log](Request& request, const Handler& next) -> asio::awaitable<Response> {
        log.push_back(name + ">");
        Response response = co_await next(request);
        log.push_back("<" + name);
        co_return response;
    };
}

TEST(RouterTest, RouterLayersWrapRoutesAndTheNoRouteAnswerLastOutermost) {
    std::vector<std::string> log;
    Router router = sample_router();
    // Each added layer wraps those before it, so the one added last sees the request first and the
    // response last.
    router.layer(recording("inner", log)).layer(recording("outer", log));
    router.route("/late", get(answer("late")));  // added after the layers: wrapped too

    for (const std::string target : {"/health", "/missing", "/late"}) {
        // The log is shared by all three requests and has to start empty for each. The path
        // /missing must leave the same four entries as a real route.
        log.clear();
        Request request = Request::make("GET", target);
        handle(router, request);
        EXPECT_EQ(log, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}))
            << target;
    }
}

TEST(RouterTest, RouteLayerRunsBeforeTheMethodIsMatched) {
    // The guard answers 401 without calling next, so nothing behind it runs. GET on /rpc therefore
    // gives 401 without the header and 405 with it, and /open, which has no guard, needs no
    // header.
    const Layer guard = [](Request& request, const Handler& next) -> asio::awaitable<Response> {
        if (!request.headers.contains("authorization")) co_return Response::empty(401);
        co_return co_await next(request);
    };
    Router router;
    router.route("/rpc", std::move(post(answer("rpc")).layer(guard)));
    router.route("/open", get(answer("open")));

    struct Case {
        std::string method;
        std::string path;
        bool authorized;
        std::uint16_t status;
    };
    for (const Case& c : {Case{"GET", "/rpc", false, 401}, Case{"GET", "/rpc", true, 405},
                          Case{"POST", "/rpc", false, 401}, Case{"POST", "/rpc", true, 200},
                          Case{"GET", "/open", false, 200}}) {
        Request request = Request::make(c.method, c.path);
        if (c.authorized) request.headers.append("Authorization", "Bearer x");
        EXPECT_EQ(handle(router, request).status, c.status) << c.method << " " << c.path;
    }
}

TEST(RouterTest, LayersShareRequestValues) {
    struct Tag {
        std::string text;
    };
    Router router;
    router.route("/", get([](Request& request) -> asio::awaitable<Response> {
                     // The lookup returns a pointer that is null when no layer stored a Tag. The
                     // layer below receives the same Request by reference and runs first, so its
                     // value is visible here.
                     const Tag* tag = request.values.get<Tag>();
                     co_return Response::text(200, tag ? tag->text : "none");
                 }));
    router.layer([](Request& request, const Handler& next) -> asio::awaitable<Response> {
        request.values.insert(Tag{"first"});
        request.values.insert(Tag{"tagged"});  // replaces, never duplicates
        co_return co_await next(request);
    });
    Request request = Request::make("GET", "/");
    EXPECT_EQ(handle(router, request).bytes(), "tagged");
}

TEST(RequestTest, SplitsTargetIntoPathAndQuery) {
    struct Case {
        std::string target;
        std::string path;
        std::string query;
    };
    // Only the first question mark splits, so /a?b?c has the query b?c. The path keeps its
    // percent-escapes, and an absolute URL loses its scheme and host, with / standing in for an
    // absent path. The target itself stays as received.
    for (const auto& c : std::vector<Case>{
             {"/v1/models", "/v1/models", ""},
             {"/rpc?token=a&b=c", "/rpc", "token=a&b=c"},
             {"/a?", "/a", ""},
             {"/a?b?c", "/a", "b?c"},
             {"/%2Fx", "/%2Fx", ""},
             {"http://localhost/health?x", "/health", "x"},
             {"http://localhost", "/", ""},
             {"http://localhost?q", "/", "q"},
             {"*", "*", ""},
         }) {
        const Request request = Request::make("GET", c.target);
        EXPECT_EQ(request.path(), c.path) << c.target;
        EXPECT_EQ(request.query(), c.query) << c.target;
        EXPECT_EQ(request.target, c.target);
    }
}

TEST(HeadersTest, NamesCompareWithoutCase) {
    Headers headers;
    headers.append("Content-Type", "a");
    headers.append("content-type", "b");
    headers.append("X-Other", "c");
    EXPECT_EQ(headers.get("CONTENT-TYPE"), "a");
    EXPECT_EQ(headers.get_all("content-Type"), (std::vector<std::string_view>{"a", "b"}));
    // Setting replaces both earlier fields with one, whatever their spelling, while get() above
    // returns the first match.
    headers.set("CONTENT-type", "d");
    EXPECT_EQ(headers.get_all("content-type"), (std::vector<std::string_view>{"d"}));
    EXPECT_EQ(headers.erase("x-other"), 1u);
    EXPECT_FALSE(headers.contains("X-Other"));
}

// Names and values share one buffer: a field given a view of another, or of itself, and the
// fields left by an erase keep their bytes and their order.
TEST(HeadersTest, KeepsItsFieldsWhenGivenViewsOfItsOwn) {
    Headers headers;
    headers.append("Origin", "https://app.example");
    headers.append("Vary", "Accept");
    headers.append("X-Long", std::string(300, 'x'));
    // The argument points into the buffer that this call extends, so its bytes must be preserved
    // if the buffer moves.
    headers.append("Access-Control-Allow-Origin", *headers.get("origin"));
    // Setting drops the old field and adds the new one at the end under the new spelling, so vary
    // ends up after Access-Control-Allow-Origin in the expected list.
    headers.set("vary", *headers.get("vary"));
    headers.set("X-Copy", *headers.get("x-long"));
    headers.erase("x-long");

    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : headers.fields()) fields.emplace_back(name, value);
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"Origin", "https://app.example"},
                          {"Access-Control-Allow-Origin", "https://app.example"},
                          {"vary", "Accept"},
                          {"X-Copy", std::string(300, 'x')},
                      }));
}

}  // namespace
}  // namespace trevalo::http

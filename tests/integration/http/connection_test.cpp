/*
 * Drives the HTTP connection code over real sockets: a TestServer gets its routes, a Client sends
 * raw bytes, and the replies are checked down to their framing. Handlers run on other threads than
 * the test, so promises report how far a handler has come and a Gate holds it there. State that
 * handlers refer to is declared before the server and so outlives it. Tests that abandon work
 * compare the count of unexpected exceptions before and after, because a cancellation must not be
 * counted while a real throw must. The accept loop's failures are tested at the end.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diag/capture.hpp"
#include "diag/unexpected.hpp"
#include "harness.hpp"
#include "http/body.hpp"
#include "http/sse.hpp"
#include "support/run.hpp"

namespace trevalo::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Gate;
using testing::OnExit;
using testing::Reply;
using testing::TestServer;
using trevalo::testing::run;

// Takes the string by value so that it lives in the coroutine's frame; a reference could dangle
// once the calling lambda has returned.
asio::awaitable<Response> text(std::string body) {
    co_return Response::text(200, std::move(body));
}

// Answers with the request's method, target and body size, reading the body.
asio::awaitable<Response> echo(Request& request) {
    auto body = co_await read_body(request);
    // The error of a failed read is itself the response to send, for example the 413 for a body
    // over the limit.
    if (!body) co_return std::move(body.error());
    co_return Response::text(
        200, request.method + " " + request.target + " " + std::to_string(body->size()));
}

// A handler that finishes after the others that arrived with it: replies must
// still leave in request order.
asio::awaitable<Response> slow(Request& request) {
    // Long enough for the requests sent along with this one to be ready first, if the server were
    // to run them out of turn.
    asio::steady_timer delay(co_await asio::this_coro::executor, 20ms);
    co_await delay.async_wait(asio::use_awaitable);
    co_return co_await echo(request);
}

// Has the signature of a setup callback, which is why it takes a server it does not use. Tests
// with more routes call it from their own setup.
void basic_routes(Router& router, TestServer&) {
    // The methods matter to the tests: /echo takes GET and POST, while /slow takes GET only, so a
    // POST to it is answered with 405.
    router.route("/echo", std::move(Route().get(echo).post(echo)));
    router.route("/slow", get(slow));
    router.route("/health", get([](Request&) { return text("{\"status\":\"ok\"}"); }));
    router.route("/rpc", post(echo));
    // Returns one field whose value contains a line break, one whose name contains a blank, and
    // one proper field. Only the last may reach the wire; otherwise a value could add header lines
    // of its own.
    router.route("/inject", get([](Request&) -> asio::awaitable<Response> {
                     Response response = Response::text(200, "ok");
                     response.headers.append("x-note", "a\r\nx-evil: 1");
                     response.headers.append("bad name", "v");
                     response.headers.append("x-fine", "yes");
                     co_return response;
                 }));
}

// `extra` is put in front of the blank line as it is, so it must consist of whole header lines,
// each with its line break.
std::string get_request(std::string_view target, std::string_view extra = "") {
    return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(extra) + "\r\n";
}

std::string post_request(std::string_view target, std::string_view body) {
    return std::string("POST ") + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// The number of bytes written on `fd` that the peer has not read yet.
int unread_by_peer(int fd) {
    // Starts at zero, which callers read as "all taken in", so that is also the result if the
    // ioctl fails.
    int pending = 0;
    ::ioctl(fd, SIOCOUTQ, &pending);
    return pending;
}

TEST(ConnectionTest, KeepAliveAndPipelinedRepliesInOrder) {
    TestServer server(basic_routes);
    Client client(server.path());
    // All four go out in one send, and the first is the slow one. Replies sent as soon as they
    // were ready would put /echo ahead of it.
    client.send(get_request("/slow?1") + post_request("/echo", "hello") + get_request("/echo?3") +
                post_request("/slow", ""));
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << i;
        bodies.push_back(std::to_string(reply->status) + " " + reply->body);
    }
    // The last entry ends in a blank because the 405 has an empty body.
    EXPECT_EQ(bodies, (std::vector<std::string>{"200 GET /slow?1 0", "200 POST /echo 5",
                                                "200 GET /echo?3 0", "405 "}));
    // Still open for more.
    client.send(get_request("/echo"));
    auto again = client.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "GET /echo 0");
}

// The client sends its requests at once and ends its side: the server, which takes that end as
// the client gone (a request still running is abandoned), closes the connection in every case,
// whenever the watch on the peer learnt of the end.
TEST(ConnectionTest, TheServerClosesAfterTheClientEndedItsSide) {
    TestServer server(basic_routes);
    for (const std::string& requests :
         {get_request("/echo?1") + get_request("/missing"),
          get_request("/slow?1") + post_request("/echo", "hello"), get_request("/echo?only")}) {
        Client client(server.path());
        client.send(requests);
        client.shutdown_write();
        const std::string all = client.read_to_end();
        // Both results are allowed: the server may notice the end before it has replied, and then
        // sends nothing. What did arrive must start as a proper reply.
        if (!all.empty()) {
            EXPECT_TRUE(all.starts_with("HTTP/1.1 ")) << all;
        }
        // Closed by the server, not given up on by the client's guard.
        char byte = 0;
        // Zero means that the peer has closed. Were the connection still open, MSG_DONTWAIT would
        // make this -1 instead of blocking.
        EXPECT_EQ(::recv(client.fd(), &byte, 1, MSG_DONTWAIT), 0) << requests;
    }
}

TEST(ConnectionTest, DateOnEveryReplyIncludingRefusals) {
    TestServer server(basic_routes);
    // Fixes the layout of the date, with two digits for the day and GMT as the zone, but not its
    // value.
    const std::regex imf_fixdate(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
    // A success, a 404, a 405 and a request that does not parse, since these replies are not all
    // made in the same place.
    for (const std::string& request :
         {get_request("/health"), get_request("/missing"), post_request("/health", ""),
          std::string("NOT HTTP\r\n\r\n")}) {
        Client client(server.path());
        client.send(request);
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << request;
        const auto date = reply->headers.get("date");
        ASSERT_TRUE(date) << request;
        EXPECT_TRUE(std::regex_match(std::string(*date), imf_fixdate)) << *date;
    }
}

TEST(ConnectionTest, RoutingAnswersOnTheWire) {
    TestServer server(basic_routes);
    struct Case {
        std::string request;
        bool head;
        int status;
        std::string allow;
        std::string content_length;
        std::string body;
    };
    // An empty `allow` stands for a reply without that field. A GET route also answers HEAD, which
    // is why its 405 lists both. A trailing slash makes another path, so /health/ is missing.
    const std::vector<Case> cases = {
        {get_request("/health"), false, 200, "", "15", "{\"status\":\"ok\"}"},
        {"HEAD /health HTTP/1.1\r\n\r\n", true, 200, "", "15", ""},
        {get_request("/missing"), false, 404, "", "0", ""},
        {get_request("/health/"), false, 404, "", "0", ""},
        {post_request("/health", ""), false, 405, "GET,HEAD", "0", ""},
        {get_request("/rpc"), false, 405, "POST", "0", ""},
        {get_request("/inject"), false, 200, "", "2", "ok"},
    };
    // One connection for all: a HEAD reply that leaked body bytes would
    // garble the replies after it.
    Client client(server.path());
    for (const auto& c : cases) client.send(c.request);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // For HEAD the client is told not to wait for a body: the reply announces 15 bytes, the
        // length of {"status":"ok"}, and sends none.
        auto reply = client.read_reply(c.head);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->headers.get("allow").value_or(""), c.allow);
        EXPECT_EQ(reply->headers.get("content-length").value_or(""), c.content_length);
        EXPECT_EQ(reply->body, c.body);
        // Fields that would break the reply's framing are not written.
        EXPECT_FALSE(reply->headers.contains("x-evil"));
        EXPECT_FALSE(reply->headers.contains("x-note"));
        // Shows that only the bad fields were dropped, not the whole set.
        if (c.request == get_request("/inject")) {
            EXPECT_EQ(reply->headers.get("x-fine"), "yes");
        }
    }
}

// Sends no Host or other field, so `count` is the exact number of fields in the head.
std::string with_fields(int count) {
    std::string request = "GET /health HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i) request += "X-Field-" + std::to_string(i) + ": v\r\n";
    return request + "\r\n";
}

TEST(ConnectionTest, HeadLimits) {
    TestServer server(basic_routes);
    struct Case {
        std::string name;
        std::string request;
        int status;  // 0: no reply at all
        bool closes;
    };
    const std::string long_value(417'792, 'a');
    // Pairs on both sides of a limit: 100 fields pass and 101 do not; a target of 65,534 bytes,
    // the slash included, gets as far as routing and its 404, while one more byte gives 414.
    const std::vector<Case> cases = {
        {"100 fields", with_fields(100), 200, false},
        {"101 fields", with_fields(101), 431, true},
        {"head over the buffer limit", "GET /health HTTP/1.1\r\nX-Big: " + long_value + "\r\n\r\n",
         431, true},
        {"head just within",
         "GET /health HTTP/1.1\r\nX-Big: " + std::string(400'000, 'a') + "\r\n\r\n", 200, false},
        {"target of 65534 bytes", get_request("/" + std::string(65'533, 'a')), 404, false},
        {"target of 65535 bytes", get_request("/" + std::string(65'534, 'a')), 414, true},
        {"not HTTP", "HELLO\r\n\r\n", 400, true},
        {"bad version", "GET / HTTP/1.2\r\n\r\n", 400, true},
        {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, true},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.path());
        client.send(c.request);
        if (c.status == 0) {
            // The HTTP/2 preface is met with a close and not with an HTTP/1 error reply.
            EXPECT_TRUE(client.closed_without_data());
            continue;
        }
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // A refused head ends the connection, and the reply says so. After the other replies a
        // second request has to work, which shows that the long head was consumed exactly.
        if (c.closes) {
            EXPECT_EQ(reply->body, "");
            EXPECT_EQ(reply->headers.get("connection"), "close");
            EXPECT_TRUE(client.closed_without_data());
        } else {
            client.send(get_request("/health"));
            auto next = client.read_reply();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
        }
    }
}

TEST(ConnectionTest, Http10Persistence) {
    TestServer server(basic_routes);
    struct Case {
        std::string connection_header;
        bool stays_open;
    };
    // HTTP/1.0 closes after a reply unless the client asks to keep the connection; the second row
    // asks, and must get a second reply.
    for (const auto& c : std::vector<Case>{{"", false}, {"Connection: keep-alive\r\n", true}}) {
        Client client(server.path());
        client.send("GET /health HTTP/1.0\r\n" + c.connection_header + "\r\n");
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{\"status\":\"ok\"}");
        if (c.stays_open) {
            client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
            EXPECT_TRUE(client.read_reply());
        } else {
            EXPECT_TRUE(client.closed_without_data());
        }
    }
}

TEST(ConnectionTest, BodyLimitOnTheWire) {
    TestServer server(basic_routes);
    const std::string at_limit(kBodyLimit, 'x');
    // Encodes a body in pieces of 100,000 bytes, each behind its size in hexadecimal (186a0) and
    // followed by a line break, with a zero chunk at the end. A body of 2,097,152 bytes gives 20
    // full pieces and one of 97,152.
    auto chunked = [](std::string_view body) {
        std::string request = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 100'000) {
            const auto piece = body.substr(at, 100'000);
            char size[32];
            std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            request += size;
            request += piece;
            request += "\r\n";
        }
        return request + "0\r\n\r\n";
    };
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
    };
    const std::string too_long = "Failed to buffer the request body: length limit exceeded";
    // The chunked body at the limit passes although its framing makes it longer on the wire: only
    // the body's own bytes count. The 413 text reaches the client because echo returns the error
    // from read_body.
    const std::vector<Case> cases = {
        {"exactly 2 MiB", post_request("/echo", at_limit), 200, "POST /echo 2097152"},
        {"one byte more", post_request("/echo", at_limit + "x"), 413, too_long},
        {"chunked, exactly 2 MiB", chunked(at_limit), 200, "POST /echo 2097152"},
        {"chunked, one byte more", chunked(at_limit + "x"), 413, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.path());
        client.send(c.request);
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
}

// The parser asks for more in the middle of a chunk-size line ("\r\nA;x=y", seven bytes), and
// after the next read it leaves the last chunk's line and the end, seven bytes again: those are
// still parsed, so the body ends where the client's bytes do.
TEST(ConnectionTest, ABodyEndsWhateverTheParserLeftBetweenReads) {
    TestServer server(basic_routes);
    Client client(server.path());
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\nA;x=y");
    while (unread_by_peer(client.fd()) > 0) std::this_thread::yield();
    // The bytes have been taken from the socket by now; the pause gives the server time to parse
    // them and wait for more. Without it the second part could arrive before the parser had
    // stopped in the middle of the line.
    std::this_thread::sleep_for(20ms);
    client.send("\r\n0123456789\r\n0\r\n\r\n");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Three bytes of the first chunk and ten of the second, whose size A is hexadecimal. The
    // extension after the semicolon is not part of the body.
    EXPECT_EQ(reply->body, "POST /echo 13");
}

TEST(ConnectionTest, AReplyBeforeTheBodyWasReadClosesTheConnection) {
    TestServer server(basic_routes);
    struct Case {
        std::string name;
        std::string request;
        int status;
        bool keeps;
    };
    // Each request is followed on the same connection by a pipelined one, which is answered
    // only when the first body was empty or read whole; the leftover of an unread body is
    // never taken for a request.
    const std::vector<Case> cases = {
        {"short body never read", post_request("/health", "GET /echo?smuggled HTTP/1.1\r\n\r\n"),
         405, false},
        {"long body announced, never read",
         "POST /health HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nabc", 405, false},
        {"chunked body never read",
         "POST /nowhere HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 404,
         false},
        {"body read whole", post_request("/echo", "payload"), 200, true},
        {"empty body", post_request("/health", ""), 405, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.path());
        // Sent together, so that the second request may already be in the server's buffer when the
        // first reply is made.
        client.send(c.request + get_request("/echo?after"));
        auto first = client.read_reply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, c.status);
        if (c.keeps) {
            auto next = client.read_reply();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "GET /echo?after 0");
        } else {
            EXPECT_EQ(first->headers.get("connection"), "close");
            EXPECT_TRUE(client.closed_without_data());
        }
    }
}

TEST(ConnectionTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    TestServer server(basic_routes);
    Client client(server.path());
    // The body stays back until the interim reply is there. It is the handler's read_body that
    // brings the reply about, so a route that never reads would not ask for the body.
    client.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send("body");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST /echo 4");
}

// A handler that reads its body, reports that it runs, and then waits for a
// gate; `finished` is set only if it got past the wait, `gone` when its frame ends.
struct Waiting {
    // A promise can be set only once, so a Waiting serves a single request; a second one would
    // throw at set_value().
    std::promise<void> started;
    std::promise<void> gone;
    std::atomic<bool> finished = false;
};

// Keeps references only: the state and the gate must outlive each call. The captures belong to the
// closure and not to the coroutine's frame, so the stored handler must stay alive while a call is
// suspended.
Handler waiting_handler(Waiting& state, Gate& gate) {
    return [&state, &gate](Request& request) -> asio::awaitable<Response> {
        // Made first, so that `gone` is set whichever way the frame ends: by returning, or by
        // being cancelled at the gate.
        OnExit on_exit{[&state] { state.gone.set_value(); }};
        auto body = co_await read_body(request);
        // Comes after the body was read. A test that waits for it knows that bytes sent from then
        // on are not part of this request.
        state.started.set_value();
        co_await gate.wait();
        state.finished = true;
        co_return Response::text(200, "late " + std::to_string(body ? body->size() : 0));
    };
}

TEST(ConnectionTest, PeerClosingAbandonsTheHandlerAndNothingIsWritten) {
    for (const bool half_close : {true, false}) {
        SCOPED_TRACE(half_close ? "shutdown(SHUT_WR)" : "close");
        const std::uint64_t before = diag::unexpected_exception_count();
        Waiting state;
        Gate* gate = nullptr;
        TestServer server([&](Router& router, TestServer& self) {
            // The gate belongs to the server, so the test can first get hold of it in the setup
            // callback.
            gate = &self.gate();
            router.route("/wait", post(waiting_handler(state, *gate)));
        });
        auto client = std::make_unique<Client>(server.path());
        client->send(post_request("/wait", "payload"));
        // Without this wait the client might be gone before the handler had started, and then
        // `gone` would never be set.
        state.started.get_future().wait();
        if (half_close) {
            client->shutdown_write();
        } else {
            client->close();
        }
        state.gone.get_future().wait();  // abandoned at its wait
        // Read only after `gone`, when the handler can no longer change it.
        EXPECT_FALSE(state.finished);
        // After a full close the client has no socket left to read from, so only the half-closed
        // case can check that nothing was written.
        if (half_close) {
            EXPECT_TRUE(client->closed_without_data());
            // An abandoned handler is no fault (the connection closed after it was handled).
            EXPECT_EQ(diag::unexpected_exception_count(), before);
        }
        gate->open();  // too late: nothing is waiting any more
    }
}

TEST(ConnectionTest, BytesSentWhileAHandlerRunsBelongToTheNextRequest) {
    Waiting state;
    Gate* gate = nullptr;
    TestServer server([&](Router& router, TestServer& self) {
        basic_routes(router, self);
        gate = &self.gate();
        router.route("/wait", post(waiting_handler(state, *gate)));
    });
    Client client(server.path());
    client.send(post_request("/wait", "payload"));
    state.started.get_future().wait();
    client.send(post_request("/echo", "second") + get_request("/echo?third"));
    // Let the server's watch on the connection take those bytes in before the
    // first handler finishes.
    while (unread_by_peer(client.fd()) > 0) std::this_thread::yield();
    // Opened only once both later requests are in the server's hands, which is the state under
    // test: bytes read while watching for a close have to be kept for the parser.
    gate->open();
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto reply = client.read_reply();
        ASSERT_TRUE(reply) << i;
        bodies.push_back(reply->body);
    }
    // "payload" has 7 bytes and "second" has 6. A byte lost or added between the requests would
    // change a count or break the parse.
    EXPECT_EQ(bodies, (std::vector<std::string>{"late 7", "POST /echo 6", "GET /echo?third 0"}));
}

// Yields "one", then waits for a gate, then yields "two" and ends.
class TwoEvents final : public EventSource {
  public:
    explicit TwoEvents(Gate& gate) : gate_(gate) {}
    asio::awaitable<std::optional<std::string>> next_event() override {
        // The step moves on before the wait, so each call takes the next case. Calls after the
        // second event keep giving nullopt, the end of the stream.
        switch (step_++) {
            case 0:
                co_return "one";
            case 1:
                co_await gate_.wait();
                co_return "two";
            default:
                co_return std::nullopt;
        }
    }

  private:
    Gate& gate_;
    int step_ = 0;
};

TEST(ConnectionTest, ServerSentEventsWithKeepAliveComments) {
    Gate* gate = nullptr;
    TestServer server([&](Router& router, TestServer& self) {
        gate = &self.gate();
        router.route("/events", get([&gate](Request&) -> asio::awaitable<Response> {
                         // An interval of 5 ms makes comments appear quickly while the source is
                         // waiting at the gate.
                         co_return sse_response(std::make_unique<TwoEvents>(*gate), 5ms);
                     }));
    });
    Client client(server.path());
    client.send(get_request("/events"));
    auto head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(head->headers.get("transfer-encoding"), "chunked");
    // The first chunk after the keep-alive comments, which come whenever the source is slower
    // than the interval (on a loaded machine, also before its end).
    auto past_comments = [&client] {
        // Returns nullopt when the connection ends, so a lost stream does not loop here; the
        // caller's comparison then fails.
        std::optional<std::string> chunk;
        while ((chunk = client.read_chunk()) && *chunk == ":\n\n") {
        }
        return chunk;
    };
    EXPECT_EQ(client.read_chunk(), "data: one\n\n");
    // The source is silent until the gate opens: the comment comes first.
    EXPECT_EQ(client.read_chunk(), ":\n\n");
    gate->open();
    EXPECT_EQ(past_comments(), "data: two\n\n");
    // An empty string is the zero-size chunk that ends the body properly, unlike nullopt, which
    // means that no chunk came.
    EXPECT_EQ(past_comments(), "");  // the last chunk: the body has ended
    // The connection stays usable.
    client.send(get_request("/missing"));
    auto next = client.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
}

TEST(ConnectionTest, AStreamStopsWhenThePeerCloses) {
    Gate* gate = nullptr;
    std::promise<void> source_gone;
    class Endless final : public EventSource {
      public:
        Endless(Gate& gate, std::promise<void>& gone) : gate_(gate), gone_(gone) {}
        // The destructor is the signal the test waits for: it runs only when the server has let go
        // of the source.
        ~Endless() override { gone_.set_value(); }
        asio::awaitable<std::optional<std::string>> next_event() override {
            if (first_) {
                first_ = false;
                co_return "first";
            }
            co_await gate_.wait();  // never opened
            co_return "never";
        }

      private:
        Gate& gate_;
        std::promise<void>& gone_;
        bool first_ = true;
    };
    TestServer server([&](Router& router, TestServer& self) {
        gate = &self.gate();
        router.route("/events", get([&](Request&) -> asio::awaitable<Response> {
                         // With an hour between comments, nothing is written that could fail. The
                         // server has to learn of the close by watching the peer.
                         co_return sse_response(std::make_unique<Endless>(*gate, source_gone),
                                                std::chrono::hours(1));
                     }));
    });
    Client client(server.path());
    client.send(get_request("/events"));
    ASSERT_TRUE(client.read_head());
    EXPECT_EQ(client.read_chunk(), "data: first\n\n");
    const std::uint64_t before = diag::unexpected_exception_count();
    // Closes only the sending side, so the client can still check that no further chunk, not even
    // the last one, is sent.
    client.shutdown_write();
    source_gone.get_future().wait();  // the body and its source were dropped
    EXPECT_TRUE(client.closed_without_data());
    // The cancelled pull threw on its way out, which is no fault.
    EXPECT_EQ(diag::unexpected_exception_count(), before);
}

// Hands out its pieces by script: a piece that is "ready" comes from try_next(), the others
// from next(), so the writer gathers the ready ones behind the awaited one.
class ScriptedBody final : public BodyStream {
  public:
    // `ready` decides which of the two calls may hand out the piece without waiting; next() gives
    // it out either way.
    struct Piece {
        std::string text;
        bool ready;
    };
    explicit ScriptedBody(std::vector<Piece> script, bool fail_at_end = false)
        : script_(std::move(script)), fail_at_end_(fail_at_end) {}

    asio::awaitable<std::optional<std::string>> next() override {
        if (index_ == script_.size()) co_return std::nullopt;
        co_return script_[index_++].text;
    }
    std::optional<std::string> try_next() override {
        // nullopt here means "nothing at the moment", whether the next piece is not ready or the
        // script is over. Only next() tells the writer that the body has ended.
        if (index_ == script_.size() || !script_[index_].ready) return std::nullopt;
        return script_[index_++].text;
    }
    // Tells the writer, once the pieces are out, whether the body was complete and may get its
    // closing chunk.
    bool failed() const noexcept override { return fail_at_end_; }

  private:
    std::vector<Piece> script_;
    std::size_t index_ = 0;
    bool fail_at_end_;
};

TEST(ConnectionTest, PiecesReadyAtOnceLeaveTogetherEachInItsOwnChunk) {
    // Empty pieces stand at several places, both ready and awaited. They must not be written as
    // chunks, since a chunk of size zero would end the body early.
    const std::vector<ScriptedBody::Piece> script = {
        {"a", false},    {"bb", true}, {"", true},  {"ccc", true},
        {"dddd", false}, {"", false},  {"e", true}, {"", false},
    };
    // Captured by reference and read when a request comes in, so it has to be set before the row's
    // request is sent.
    bool fail = false;
    TestServer server([&](Router& router, TestServer&) {
        router.route("/stream", get([&](Request&) -> asio::awaitable<Response> {
                         co_return Response::stream(200,
                                                    std::make_unique<ScriptedBody>(script, fail));
                     }));
    });
    struct Case {
        std::string name;
        std::string request;
        bool fail;
        std::string body;
    };
    // A failed body lacks the final zero chunk, which is how the client can tell that it is
    // incomplete. HTTP/1.0 has no chunks: the pieces follow each other and the close marks the
    // end.
    for (const auto& c : std::vector<Case>{
             {"chunked", get_request("/stream", "Connection: close\r\n"), false,
              "1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n4\r\ndddd\r\n1\r\ne\r\n0\r\n\r\n"},
             {"chunked, failed", get_request("/stream", "Connection: close\r\n"), true,
              "1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n4\r\ndddd\r\n1\r\ne\r\n"},
             {"HTTP/1.0", "GET /stream HTTP/1.0\r\n\r\n", false, "abbcccdddde"},
         }) {
        SCOPED_TRACE(c.name);
        fail = c.fail;
        Client client(server.path());
        client.send(c.request);
        // Reads until the server closes, so the requests ask for that with Connection: close or by
        // being HTTP/1.0.
        const std::string wire = client.read_to_end();
        const auto body_start = wire.find("\r\n\r\n");
        ASSERT_NE(body_start, std::string::npos);
        EXPECT_EQ(wire.substr(body_start + 4), c.body);
    }
}

// Throws from next() or try_next() once its first piece is out.
class ThrowingBody final : public BodyStream {
  public:
    explicit ThrowingBody(bool from_try_next) : from_try_next_(from_try_next) {}
    asio::awaitable<std::optional<std::string>> next() override {
        // Clears the flag as it reads it: the first call gives a piece, and the next one throws.
        if (std::exchange(first_, false)) co_return "first";
        throw std::runtime_error("body broke");
    }
    std::optional<std::string> try_next() override {
        // Throws only after the first piece, in the writer's attempt to gather more behind it.
        // With the flag off it returns nullopt, and the writer goes on to the next() that throws.
        if (from_try_next_ && !first_) throw std::runtime_error("body broke early");
        return std::nullopt;
    }

  private:
    bool from_try_next_;
    bool first_ = true;
};

class ThrowingSource final : public EventSource {
  public:
    asio::awaitable<std::optional<std::string>> next_event() override {
        // As in ThrowingBody, but one layer further in: the events are pulled for the body by the
        // SSE code, which is why the log names the event source and not the response body.
        if (std::exchange(first_, false)) co_return "first";
        throw std::runtime_error("source broke");
    }

  private:
    bool first_ = true;
};

// The data path throws nothing, so an exception that reaches the connection is a bug: it ends
// its request (or its stream) and is logged once with its text, and counted.
TEST(ConnectionTest, AnExceptionEndsOnlyItsRequestAndIsLoggedOnce) {
    TestServer server([](Router& router, TestServer& self) {
        basic_routes(router, self);
        router.route("/handler", get([](Request&) -> asio::awaitable<Response> {
                         throw std::runtime_error("handler broke");
                         // Never reached, but it makes the lambda a coroutine: the exception is
                         // then thrown when the handler is awaited and not by the call that
                         // creates it.
                         co_return Response::text(200, "never");
                     }));
        router.route("/odd", get([](Request&) -> asio::awaitable<Response> {
                         // Not derived from std::exception, so there is no text to log and the
                         // message says "unknown exception".
                         throw 42;
                         co_return Response::text(200, "never");
                     }));
        router.route("/body", get([](Request& request) -> asio::awaitable<Response> {
                         // The query selects the variant: /body?try throws from try_next(), and
                         // plain /body from next().
                         co_return Response::stream(
                             200, std::make_unique<ThrowingBody>(request.target == "/body?try"));
                     }));
        router.route("/events", get([](Request&) -> asio::awaitable<Response> {
                         co_return sse_response(std::make_unique<ThrowingSource>(),
                                                std::chrono::hours(1));
                     }));
    });
    struct Case {
        std::string target;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/handler", "Unexpected exception in request handler: handler broke"},
        {"/odd", "Unexpected exception in request handler: unknown exception"},
        {"/body", "Unexpected exception in response body: body broke"},
        {"/body?try", "Unexpected exception in response body: body broke early"},
        {"/events", "Unexpected exception in event source: source broke"},
    };
    diag::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Emptied for each row, so that the single event expected below belongs to this request.
        capture.clear();
        const std::uint64_t before = diag::unexpected_exception_count();
        Client client(server.path());
        client.send(get_request(c.target));
        // The reply, if any, ends after the exception was reported.
        static_cast<void>(client.read_reply());
        // Exactly one more: an exception that passes through several layers must not be counted by
        // each of them.
        EXPECT_EQ(diag::unexpected_exception_count(), before + 1);
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, diag::Level::Error);
        EXPECT_EQ(events[0].target, "nimbra_trevalo_lib::http");
        EXPECT_EQ(events[0].message, c.message);
    }
    // A new connection after all five failures shows that the server itself goes on.
    Client client(server.path());
    client.send(get_request("/health"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Lists the sockets of this process that a program started by exec would inherit. The server runs
// in the same process, so its listening and accepted sockets are found here along with the
// client's.
std::vector<int> sockets_without_cloexec() {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor can be closed between the listing and this read; it is then skipped, as is
        // anything that is not a socket.
        if (ec || !target.string().starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
    }
    return found;
}

TEST(ConnectionTest, AcceptedSocketsAreCloseOnExec) {
    TestServer server(basic_routes);
    Client client(server.path());
    client.send(get_request("/health"));
    ASSERT_TRUE(client.read_reply());  // accepted and being served
    // Compares the whole list and not its size, so a failure prints the descriptors concerned.
    EXPECT_EQ(sockets_without_cloexec(), std::vector<int>{});
}

TEST(ConnectionSetTest, ClosingEndsIdleBusyAndStreamingConnectionsAndRefusesNewOnes) {
    // A body that yields once and then waits for good.
    class Stalled final : public EventSource {
      public:
        Stalled(Gate& gate, std::promise<void>& gone) : gate_(gate), gone_(gone) {}
        // Reports the end of the source, as the test has no other view of a stream dropped inside
        // the server.
        ~Stalled() override { gone_.set_value(); }
        asio::awaitable<std::optional<std::string>> next_event() override {
            if (std::exchange(first_, false)) co_return "first";
            co_await gate_.wait();  // never opened
            co_return std::nullopt;
        }

      private:
        Gate& gate_;
        std::promise<void>& gone_;
        bool first_ = true;
    };
    Waiting waiting;
    std::promise<void> stream_gone;
    AcceptOptions options;
    // Shared ownership lets the test keep the set and close it while the server is still using it.
    options.connections = std::make_shared<ConnectionSet>();
    TestServer server(
        [&](Router& router, TestServer& self) {
            basic_routes(router, self);
            router.route("/wait", post(waiting_handler(waiting, self.gate())));
            router.route("/events", get([&, &gate = self.gate()](Request&) {
                             return ready(sse_response(std::make_unique<Stalled>(gate, stream_gone),
                                                       std::chrono::hours(1)));
                         }));
        },
        2, options);

    // Brings three connections into different states: idle between requests, inside a handler, and
    // in the middle of a stream. Each state is confirmed before the next step, so the count of 3
    // below is not a matter of timing.
    Client idle(server.path());
    idle.send(get_request("/health"));
    ASSERT_TRUE(idle.read_reply());
    Client busy(server.path());
    busy.send(post_request("/wait", "payload"));
    waiting.started.get_future().wait();
    Client streaming(server.path());
    streaming.send(get_request("/events"));
    ASSERT_TRUE(streaming.read_head());
    ASSERT_EQ(streaming.read_chunk(), "data: first\n\n");
    EXPECT_EQ(options.connections->size(), 3u);

    const std::uint64_t before = diag::unexpected_exception_count();
    options.connections->close_all();
    // A guard against a hang only: every task is cancelled at once.
    ASSERT_TRUE(options.connections->wait_until_empty(30s));
    // A wait of zero: the handler's frame must already be gone when the set reports empty, not at
    // some later time.
    EXPECT_EQ(waiting.gone.get_future().wait_for(0s), std::future_status::ready);
    // The body's pump is a task of its own, stopped as the body goes.
    stream_gone.get_future().wait();
    EXPECT_EQ(diag::unexpected_exception_count(), before) << "cancellations are no faults";
    EXPECT_FALSE(waiting.finished);
    EXPECT_TRUE(idle.closed_without_data());
    EXPECT_TRUE(busy.closed_without_data());
    // nullopt and not an empty chunk, so the client can see that the stream was broken off and did
    // not end.
    EXPECT_EQ(streaming.read_chunk(), std::nullopt) << "no last chunk after the close";

    // A connection accepted after the close is dropped at once, before it could send anything.
    Client late(server.path());
    EXPECT_TRUE(late.closed_without_data());
    EXPECT_EQ(options.connections->size(), 0u);
}

TEST(AcceptLoopTest, AFailingListenerEndsTheLoopWithItsError) {
    testing::TempDir dir;
    asio::io_context io;
    // Bound but never listening: accept fails with EINVAL, which is no
    // transient condition.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    // The address is zeroed above and the copy below brings no terminator, so the path must be
    // shorter than sun_path for the zero after it to remain.
    address.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "idle.sock").string();
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    UnixListener listener(io, asio::local::stream_protocol(), fd);
    // The loop hands the error back as its result and does not throw it, so the caller can decide
    // what the end of accepting means.
    EXPECT_EQ(run(io, accept_loop(std::move(listener), std::make_shared<const Router>())),
              std::error_code(EINVAL, std::system_category()));
}

TEST(AcceptLoopTest, RunningOutOfDescriptorsIsLoggedAndRetried) {
    diag::ScopedCapture capture;
    AcceptOptions options;
    // A short pause between attempts, so that the test does not wait long once descriptors are
    // free again.
    options.retry_delay = 1ms;
    TestServer server(basic_routes, 1, options);
    {
        // Run every code path once while descriptors are plenty: sanitizer
        // checks met for the first time need one of their own.
        Client warm_up(server.path());
        warm_up.send(get_request("/health"));
        ASSERT_TRUE(warm_up.read_reply());
        TREVALO_LOG_WARN("warm_up", "{}", 1);
        ASSERT_TRUE(capture.contains("1"));
    }

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every free descriptor below a lowered limit, keeping one for the client.
    int highest = 0;
    // The limit has to lie above the numbers already in use, so the highest one is looked up
    // first.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved;
    // The limit is one more than the largest number allowed. With 20 as the highest in use it
    // becomes 28, which leaves 21 to 27 and any gaps below 20.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> spares;
    // open() takes the lowest free number, so this fills the gaps as well and stops when none is
    // left.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spares.push_back(fd);
    ::close(spares.back());
    // The number just closed goes to the client's socket. If it stayed in the list, the loop that
    // frees the spares would close the client's connection.
    spares.pop_back();

    Client client(server.path());  // takes the last descriptor: the server cannot accept
    client.send(get_request("/health"));
    // Waits for the log entry, as proof that accept failed at least once before descriptors are
    // given back.
    while (!capture.contains("Failed to accept a connection, retrying: Too many open files")) {
        std::this_thread::yield();
    }
    for (const int fd : spares) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    // The connection has been waiting in the listener's queue with its request already sent. This
    // reply shows that a retry picked it up and that the loop had not ended.
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace trevalo::http

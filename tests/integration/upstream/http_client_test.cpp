/*
 * Sends requests through HttpClient to test servers on the loopback address and checks both ends:
 * what the caller gets back and what the server recorded. A typical test gives TestServer a
 * handler, drives one request to its end with run on a local io_context, then reads
 * server.requests() or server.connections(). The tests of pooling and of cancellation spawn the
 * requests themselves, and use gates and notices to fix the order of events. The descriptors open
 * at program start are recorded before the tests, because the socket test at the end has to leave
 * them out.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <set>

#include "client_fixture.hpp"

namespace trevalo::upstream::testing {
namespace {

// Lists the descriptors open in this process by reading /proc/self/fd, where each entry is named
// after a descriptor number, so it works on Linux only. The result is a snapshot: descriptors
// opened or closed later do not change it.
std::set<int> open_descriptors() {
    std::set<int> descriptors;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which atoi would turn into 0, the number of standard input.
        if (entry->d_name[0] != '.') descriptors.insert(std::atoi(entry->d_name));
    }
    // Reading the directory takes a descriptor of its own, which shows up in the listing. It has
    // to be removed while the stream is still open, since dirfd needs a live stream.
    descriptors.erase(::dirfd(dir));
    ::closedir(dir);
    return descriptors;
}

// Descriptors the process inherited, taken before any test runs; they are not ours to check.
const std::set<int>& inherited_descriptors() {
    // The first call takes the snapshot and later calls return the same set, so what matters is
    // when that first call happens.
    static const std::set<int> kDescriptors = open_descriptors();
    return kDescriptors;
}
// Makes that first call during static initialisation. Without it the snapshot would be taken
// inside the socket test, would count the client's sockets as inherited, and the close-on-exec
// check would skip them.
[[maybe_unused]] const bool kInheritedTakenAtStart = !inherited_descriptors().empty();

// Compares the request as the server saw it with the one handed to the client. Counting a header
// as well as reading it catches a default sent next to the caller's own value, such as two Accept
// lines in the second case.
TEST(HttpClient, SendsRequestsAsGivenWithTheDefaultHeaders) {
    const struct {
        const char* name;
        std::vector<Header> headers;
        std::string body;
        std::string accept;
    } cases[] = {
        {"json", {{"Authorization", "Bearer sk-test"}}, R"({"model":"m","stream":false})", "*/*"},
        {"own accept replaces the default",
         {{"Authorization", "Bearer sk-test"}, {"Accept", "text/event-stream"}},
         R"({"stream":true})",
         "text/event-stream"},
        // curl would announce bodies over 1 MiB with "Expect: 100-continue" and wait.
        {"large body", {{"Authorization", "Bearer sk-test"}}, std::string(1536 * 1024, 'x'), "*/*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server, so its recorded list holds this one request and index 0
        // is the right one.
        TestServer server([](Exchange& exchange) -> asio::awaitable<bool> {
            // GCC 12 cannot keep a braced list alive across co_await: name it first.
            std::vector<std::pair<std::string, std::string>> headers = {
                {"Content-Type", "application/json"}};
            co_return co_await exchange.respond(200, R"({"ok":true})", std::move(headers));
        });
        asio::io_context ioc;
        // The temporary client lives until the end of this full expression, and run returns with
        // the finished response before that.
        auto response = run(ioc, make_client().perform(post_json(server.url("/v1/chat/completions"),
                                                                 c.body, c.headers)));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, R"({"ok":true})");
        EXPECT_EQ(response->headers.find("content-type"), "application/json");

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const RecordedRequest& seen = requests[0];
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/chat/completions");
        EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(seen.count("Content-Type"), 1u);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.count("Accept"), 1u);
        EXPECT_EQ(seen.header("Accept"), c.accept);
        EXPECT_EQ(seen.count("Expect"), 0u);
        // Without Accept-Encoding the server is not invited to compress, so the body arrives as
        // the plain bytes it sent.
        EXPECT_EQ(seen.count("Accept-Encoding"), 0u);
        // For the large case this is 1536 * 1024 = 1572864, which also shows that the body went
        // out with a known length and not chunked.
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(seen.body, c.body);
    }
}

// An empty value needs a test of its own because curl takes "Name:" with nothing after the colon
// as an order to leave the header out; sending it empty needs another spelling.
TEST(HttpClient, SendsHeadersWithEmptyValues) {
    TestServer server(answer("ok"));
    asio::io_context ioc;
    Request request = get(server.url("/"));
    request.headers = {{"X-Empty", ""}};
    ASSERT_TRUE(run(ioc, make_client().perform(request)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // A header that never arrived would be an empty optional, which does not equal "", so this
    // tells "sent empty" from "not sent".
    EXPECT_EQ(requests[0].header("X-Empty"), "");
}

// One part as received: its header lines without the blank line that ends them, and its raw
// content, which may hold any bytes.
struct FormPartSeen {
    std::string headers;
    std::string content;
};

// Cuts a recorded multipart body into its parts, in order of arrival. It takes the boundary from
// the Content-Type header and walks from one delimiter to the next. Another content type gives an
// empty list, which the callers' size checks then report.
std::vector<FormPartSeen> split_multipart(const RecordedRequest& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    if (!type.starts_with(prefix)) return {};
    const std::string delimiter = "--" + type.substr(prefix.size());
    const std::string& body = request.body;
    std::vector<FormPartSeen> parts;
    std::size_t start = body.find(delimiter);
    // The last delimiter is followed by "--" where the others have CRLF. With boundary B,
    // "--B\r\n" opens a part and "--B--" ends the form.
    while (start != std::string::npos && body.compare(start + delimiter.size(), 2, "--") != 0) {
        start += delimiter.size() + 2;  // past the CRLF
        // The CRLF in front of a delimiter belongs to the delimiter, not to the content, so it is
        // part of the search and stays out of the part. Line breaks that are really content are
        // kept.
        const std::size_t next = body.find("\r\n" + delimiter, start);
        // A body cut off before its next delimiter yields just the parts completed so far.
        if (next == std::string::npos) break;
        const std::string part = body.substr(start, next - start);
        const std::size_t blank = part.find("\r\n\r\n");
        // The 4 skips the CRLF CRLF between headers and content. For an empty value that lands
        // exactly at the end of the part, where substr gives an empty string.
        parts.push_back({part.substr(0, blank), part.substr(blank + 4)});
        // Steps over the CRLF alone, so that start points at the delimiter again, as the loop
        // condition expects.
        start = next + 2;
    }
    return parts;
}

TEST(HttpClient, SendsMultipartFormsInPartOrder) {
    TestServer server(answer(R"({"text":"hi"})"));
    // The explicit length, 17, keeps the zero byte and what follows it; a plain C string would end
    // after "ID3". The bytes "\r\n--" imitate the start of a delimiter, so content that merely
    // looks like one must pass through intact.
    const std::string audio("ID3\0\r\n--\xFF\xFE binary", 17);
    Request request;
    request.url = server.url("/v1/audio/transcriptions");
    request.headers = {{"Authorization", "Bearer sk-test"}};
    request.body = MultipartForm{{
        FormPart::text("model", "whisper-1"),
        FormPart::file("file", "speech.mp3", "audio/mpeg", audio),
        FormPart::text("language", ""),
        FormPart::text("prompt", "names: Åsa"),
    }};
    asio::io_context ioc;
    auto response = run(ioc, make_client().perform(request));
    ASSERT_TRUE(response) << response.error().message;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& seen = requests[0];
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
    EXPECT_EQ(seen.count("Expect"), 0u);
    const auto parts = split_multipart(seen);
    ASSERT_EQ(parts.size(), 4u) << seen.body;
    // Compared whole, so a text part must carry no further header, such as a Content-Type of its
    // own.
    EXPECT_EQ(parts[0].headers, R"(Content-Disposition: form-data; name="model")");
    EXPECT_EQ(parts[0].content, "whisper-1");
    EXPECT_EQ(parts[1].headers,
              "Content-Disposition: form-data; name=\"file\"; filename=\"speech.mp3\"\r\n"
              "Content-Type: audio/mpeg");
    EXPECT_EQ(parts[1].content, audio);
    // A field with an empty value is still sent as a part and keeps its place in the order.
    EXPECT_EQ(parts[2].headers, R"(Content-Disposition: form-data; name="language")");
    EXPECT_EQ(parts[2].content, "");
    EXPECT_EQ(parts[3].content, "names: Åsa");
}

// A raw quote would end the quoted file name early and a raw line break would end the header line,
// so both travel percent-encoded. Spaces stay as they are, and an empty name still yields
// filename="", which marks the part as a file.
TEST(HttpClient, EscapesFileNamesTheDefaultWay) {
    const struct {
        std::string file_name;
        std::string disposition;
    } cases[] = {
        {"", R"(filename="")"},
        {"a b.mp3", R"(filename="a b.mp3")"},
        {R"(q"uote.mp3)", R"(filename="q%22uote.mp3")"},
        {"line\r\nbreak.mp3", R"(filename="line%0D%0Abreak.mp3")"},
    };
    TestServer server(answer("{}"));
    asio::io_context ioc;
    const HttpClient client = make_client();
    for (const auto& c : cases) {
        Request request;
        request.url = server.url("/upload");
        request.body = MultipartForm{{FormPart::file("file", c.file_name, "audio/mpeg", "x")}};
        ASSERT_TRUE(run(ioc, client.perform(request)));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    // The requests ran one after another, so request i belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto parts = split_multipart(requests[i]);
        ASSERT_EQ(parts.size(), 1u);
        // Searches instead of comparing whole, because the same header block also holds the field
        // name and the content type.
        EXPECT_NE(parts[0].headers.find(cases[i].disposition), std::string::npos)
            << parts[0].headers;
    }
}

// An error status is an answer, not a failure of the transfer: 404, 500 and the unassigned 599 all
// come back as a response with status and body. An HttpError is for requests that got no usable
// answer.
TEST(HttpClient, ReturnsAnswersOfEveryStatusWhole) {
    TestServer server([](Exchange& exchange) -> asio::awaitable<bool> {
        const std::string& target = exchange.request.target;
        if (target == "/missing") co_return co_await exchange.respond(404, R"({"error":"no"})");
        if (target == "/broken") co_return co_await exchange.respond(500, "");
        if (target == "/unknown") co_return co_await exchange.respond(599, "odd");
        // Written by hand so that the chunk borders are known: 3 bytes "abc" and 4 bytes "defg"
        // must be joined to "abcdefg", with no size lines left in the body.
        co_return co_await exchange.write(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    });
    const struct {
        const char* target;
        std::uint16_t status;
        const char* body;
    } cases[] = {
        {"/missing", 404, R"({"error":"no"})"},
        {"/broken", 500, ""},
        {"/unknown", 599, "odd"},
        {"/chunked", 200, "abcdefg"},
    };
    asio::io_context ioc;
    const HttpClient client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = run(ioc, client.perform(get(server.url(c.target))));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST(HttpClient, RefusesUnsafeHeaderValuesWithoutConnecting) {
    TestServer server(answer("ok"));
    asio::io_context ioc;
    const HttpClient client = make_client();
    // Sent as it stands, this value would end the Authorization line and add a second header,
    // X-Injected, to the request.
    Request request = post_json(server.url("/v1/embeddings"), "{}",
                                {{"Authorization", "Bearer sk-1\r\nX-Injected: yes"}});

    auto whole = run(ioc, client.perform(request));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, HttpErrorKind::InvalidRequest);
    // The streaming call has to apply the same check, so the one request goes through both entry
    // points.
    auto streamed = run(ioc, client.open_stream(request));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, HttpErrorKind::InvalidRequest);
    // The refusal may say which header is wrong but must not repeat its value, which holds the
    // key.
    EXPECT_EQ(whole.error().message.find("sk-1"), std::string::npos);
    EXPECT_EQ(server.connections(), 0u);
}

// Copies of a client share its pool, while clients made separately do not. In the order below,
// first and second open one connection each and the other three requests reuse them: 5 requests, 2
// connections.
TEST(HttpClient, ReusesConnectionsWithinOneClientOnly) {
    TestServer server(answer("ok"));
    asio::io_context ioc;
    const HttpClient first = make_client();
    const HttpClient second = make_client();
    const HttpClient copy_of_first = first;
    for (const HttpClient* client : {&first, &second, &first, &copy_of_first, &second}) {
        ASSERT_TRUE(run(ioc, client->perform(get(server.url("/")))));
    }
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, KeepsEveryIdleConnectionForReuse) {
    // Each round holds its answers until `parallel` requests are in, so it needs that many
    // connections; the last answer of a round waits until the others are done, the moment a
    // size-limited pool (curl's default) would close connections.
    constexpr std::size_t kParallel = 6;
    struct Round {
        Gate all_in;
        Gate others_done;
    };
    std::mutex mutex;
    std::size_t arrived = 0;
    Round rounds[2];
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        Round* round = nullptr;
        bool last = false;
        {
            // Picking the round and counting the arrival are one step, so exactly one request per
            // round finds itself last. The lock ends with this block, before the co_await lines,
            // since a suspended coroutine must not keep a mutex.
            std::lock_guard lock(mutex);
            // The index uses the count before the increment: arrivals 0 to 5 fall in rounds[0], 6
            // to 11 in rounds[1]. The sixth raises the count to 6, and 6 % 6 == 0 makes it the
            // last.
            round = &rounds[arrived / kParallel];
            last = ++arrived % kParallel == 0;
        }
        if (last) {
            // Opening comes before waiting: the others cannot finish until all_in is open, and
            // others_done opens only once they have finished.
            round->all_in.open();
            co_await round->others_done.wait();
        } else {
            co_await round->all_in.wait();
        }
        co_return co_await exchange.respond(200, "ok");
    });

    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options());
    for (Round& round : rounds) {
        std::vector<std::expected<Response, HttpError>> results;
        for (std::size_t i = 0; i < kParallel; ++i) {
            asio::co_spawn(ioc, client.perform(get(server.url("/"))),
                           [&](std::exception_ptr, std::expected<Response, HttpError> result) {
                               results.push_back(std::move(result));
                               // With 6 requests the gate opens at the fifth result, when the one
                               // still missing is the answer held back by the server.
                               if (results.size() == kParallel - 1) round.others_done.open();
                           });
        }
        // An io_context that ran out of work stays stopped, so without restart the second round's
        // run would return at once with no results.
        ioc.restart();
        ioc.run();
        ASSERT_EQ(results.size(), kParallel);
        for (const auto& result : results) ASSERT_TRUE(result) << result.error().message;
    }
    // The second round needs six connections at once again and finds all six idle. Had any been
    // closed after the first round, the count would be higher.
    EXPECT_EQ(server.connections(), kParallel);
}

TEST(HttpClient, TotalTimeLimitEndsAnUnansweredRequestWithoutShowingSecrets) {
    // Stays closed for the whole test, so the client's own limit of 200 ms is what ends the
    // request.
    Gate never;
    TestServer server([&](Exchange&) -> asio::awaitable<bool> {
        co_await never.wait();
        co_return false;
    });
    ClientOptions options = test_client_options();
    options.total_timeout = std::chrono::milliseconds(200);
    asio::io_context ioc;
    std::string url = server.url("/v1/chat/completions?api-key=sk-query");
    url.insert(url.find("127.0.0.1"), "user:sk-password@");
    auto response = run(ioc, make_client(options).perform(
                                 post_json(url, "{}", {{"Authorization", "Bearer sk-header"}})));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
    const std::string& message = response.error().message;
    // The path must remain in the message, so dropping the whole URL to hide the secrets would not
    // pass.
    EXPECT_NE(message.find("/v1/chat/completions"), std::string::npos) << message;
    for (const char* secret : {"sk-query", "sk-password", "sk-header"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
}

TEST(HttpClient, CancelledAwaitAbandonsTheRequest) {
    Notice received;
    Notice closed;
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        if (exchange.request.target != "/slow") co_return co_await exchange.respond(200, "ok");
        co_return co_await hold_until_closed(exchange, received, closed);
    });
    asio::io_context ioc;
    const HttpClient client = make_client(guarded_options());
    asio::cancellation_signal cancel;
    // The outer optional tells whether the completion handler ran at all, the inner expected how
    // the request ended.
    std::optional<std::expected<Response, HttpError>> result;
    asio::co_spawn(
        ioc, client.perform(get(server.url("/slow"))),
        asio::bind_cancellation_slot(cancel.slot(),
                                     [&](std::exception_ptr, std::expected<Response, HttpError> r) {
                                         result = std::move(r);
                                     }));
    ioc.poll();  // the request is now on its way
    // Blocks until the server has the request, so the cancellation meets a transfer in flight and
    // not one that has yet to start.
    ASSERT_TRUE(received.wait());
    // Posted, so that the signal fires from within ioc.run, among the handlers of the request it
    // cancels.
    asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ioc.run();

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, HttpErrorKind::Cancelled);
    // The server sees the connection close, so an abandoned request does not leave its connection
    // open in the pool with an answer still due.
    EXPECT_TRUE(closed.wait());

    // The client is still good for other requests.
    auto next = run(ioc, client.perform(get(server.url("/"))));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "ok");
}

TEST(HttpClient, SendsAuthorizationOnlyToTheSameOriginOnRedirect) {
    // "/bounce" sends the request back to the first origin, which gets the header again.
    std::string back;
    // Created before server, whose handler needs its URLs. The way back is known only later, so
    // the handler reads the variable back by reference, and it is filled in before the first
    // request.
    TestServer other([&](Exchange& exchange) -> asio::awaitable<bool> {
        if (exchange.request.target == "/bounce") {
            co_return co_await exchange.respond(302, "", location_header(back));
        }
        co_return co_await exchange.respond(200, "other");
    });
    TestServer server([&](Exchange& exchange) -> asio::awaitable<bool> {
        const std::string& target = exchange.request.target;
        if (target == "/same" || target == "/cross" || target == "/away") {
            const std::string location = target == "/same"    ? "/landing"
                                         : target == "/cross" ? other.url("/landing")
                                                              : other.url("/bounce");
            co_return co_await exchange.respond(302, "", location_header(location));
        }
        co_return co_await exchange.respond(200, "landed");
    });
    back = server.url("/back");
    asio::io_context ioc;
    const HttpClient client = make_client();
    for (const char* start : {"/same", "/cross", "/away"}) {
        Request request = get(server.url(start));
        request.headers = {{"Authorization", "Bearer sk-test"}, {"X-Trace", "t1"}};
        auto response = run(ioc, client.perform(request));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
    }
    const auto same = server.requests();
    // The five are /same, /landing, /cross, /away and /back, which puts the redirected ones at
    // indexes 1 and 4. The other server gets /landing and /bounce.
    ASSERT_EQ(same.size(), 5u);
    EXPECT_EQ(same[1].target, "/landing");
    EXPECT_EQ(same[1].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(same[4].target, "/back");
    // The chain passed through the other origin, yet the header returns: each hop is judged
    // against the first origin, not against the hop before it.
    EXPECT_EQ(same[4].header("Authorization"), "Bearer sk-test");
    const auto cross = other.requests();
    ASSERT_EQ(cross.size(), 2u);
    for (const auto& request : cross) {
        EXPECT_EQ(request.count("Authorization"), 0u) << request.target;
        // An ordinary header crosses origins, so the client withholds the credentials and not the
        // caller's whole header list.
        EXPECT_EQ(request.header("X-Trace"), "t1");
    }
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
    TestServer server([](Exchange& exchange) -> asio::awaitable<bool> {
        // The number in the path is how many redirects are still to come: /hop/10 leads through
        // /hop/9 and on to /hop/0, which answers 200.
        const int left = std::stoi(exchange.request.target.substr(std::string("/hop/").size()));
        if (left == 0) co_return co_await exchange.respond(200, "arrived");
        // Status 307 obliges the client to repeat method and body, which lets the test check the
        // JSON at the last hop.
        co_return co_await exchange.respond(307, "",
                                            location_header("/hop/" + std::to_string(left - 1)));
    });
    asio::io_context ioc;
    const HttpClient client = make_client();
    auto ten = run(ioc, client.perform(post_json(server.url("/hop/10"), R"({"kept":true})")));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(server.requests().back().body, R"({"kept":true})");

    // One redirect more than the limit gives an error; the caller does not get the last 307 as its
    // response.
    auto eleven = run(ioc, client.perform(get(server.url("/hop/11"))));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, HttpErrorKind::Redirect);
}

// The client's own socket: the one on the other end of the server's first connection.
int client_socket(const TestServer& server) {
    // The port the server sees as its peer is the local port of the client's socket. Needs a
    // connection already made: at(0) throws if there is none.
    const std::uint16_t local_port = server.peer_ports().at(0);
    for (const int fd : open_descriptors()) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t length = sizeof local;
        // getsockname fails for descriptors that are not sockets, such as files, and those are
        // passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
            continue;
        }
        // Both calls overwrite length with the size of the address they found, so it is set anew
        // before the second.
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            ntohs(peer.sin_port) == server.port()) {
            return fd;
        }
    }
    return -1;
}

TEST(HttpClient, SetsKeepAliveTimeoutsAndCloseOnExecOnItsSockets) {
    TestServer server(answer("ok"));
    asio::io_context ioc;
    const HttpClient client = make_client();
    ASSERT_TRUE(run(ioc, client.perform(get(server.url("/")))));

    // The connection stays in the client's pool after the answer.
    const int fd = client_socket(server);
    ASSERT_GE(fd, 0);
    const auto option = [fd](int level, int name) {
        // If the option cannot be read, -1 remains, which equals none of the expected values.
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(fd, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // The keep-alive idle time and interval are in seconds, while TCP_USER_TIMEOUT below is in
    // milliseconds, so 30000 means 30 s. On Linux that timeout, once set, decides when unanswered
    // probes end the connection, in place of the probe count.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);

    // Goes through everything opened since program start and still open, so descriptors of the
    // event loop and the test server are checked too. One without the flag would pass to any
    // program this process executes.
    for (const int open : open_descriptors()) {
        if (inherited_descriptors().contains(open)) continue;
        EXPECT_TRUE(::fcntl(open, F_GETFD) & FD_CLOEXEC) << "descriptor " << open;
    }
}

}  // namespace
}  // namespace trevalo::upstream::testing

// The HTTP/1.x connection loop, in process: the fuzz bytes are what a client sends on a Unix
// stream socket pair, served by the real connection loop with a small router (plain, echoed,
// JSON, multipart and streamed answers, behind the CORS layer). The client writes its bytes,
// ends its side and reads until the server closes. The server must not crash, must not hang
// (a loop that runs only ready work; nothing ready while work is pending means it waits for
// something that will never come), and what it writes must begin as an HTTP/1.x reply.
//
// Input: one byte choosing how the client sends (0: all at once, n: up to 64 pieces of n bytes
// with a turn of the event loop between them, then the rest), then the bytes.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz/check.hpp"
#include "http/body.hpp"
#include "http/connection.hpp"
#include "http/cors.hpp"
#include "http/json_body.hpp"
#include "http/multipart.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "json/codec.hpp"

namespace {

namespace asio = boost::asio;
namespace http = trevalo::http;
using trevalo::fuzz::check;

// A small JSON record for the JSON route.
struct Probe {
    std::string name;
    std::optional<std::uint32_t> count;
};

}  // namespace

template <>
struct trevalo::json::Record<Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::tuple{
        required("name", &Probe::name),
        optional("count", &Probe::count),
    };
};

namespace {

// Bodies produced in pieces; the failing one ends as a broken transfer.
class PiecesBody final : public http::BodyStream {
  public:
    explicit PiecesBody(bool fails) : fails_(fails) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (sent_ == 3) co_return std::nullopt;
        ++sent_;
        co_return sent_ == 2 ? std::string() : "piece " + std::to_string(sent_) + "\n";
    }
    bool failed() const noexcept override { return fails_; }

  private:
    bool fails_;
    int sent_ = 0;
};

asio::awaitable<http::Response> echo(http::Request& request) {
    auto body = co_await http::read_body(request, 64 * 1024);
    if (!body) co_return std::move(body.error());
    co_return http::Response::text(200, std::move(*body));
}

asio::awaitable<http::Response> json_probe(http::Request& request) {
    auto probe = co_await http::read_json<Probe>(request, 64 * 1024);
    if (!probe) co_return std::move(probe.error());
    co_return http::Response::json(200, trevalo::json::encode(*probe));
}

asio::awaitable<http::Response> upload(http::Request& request) {
    auto form = http::Multipart::from_request(request, 64 * 1024);
    if (!form) co_return std::move(form.error());
    std::string summary;
    for (;;) {
        auto part = co_await form->next_part();
        if (!part) co_return http::Response::text(400, part.error().message);
        if (!*part) break;
        summary += (*part)->name.value_or("-");
        auto text = co_await form->read_text();
        if (!text) co_return http::Response::text(400, text.error().message);
        summary += '=' + std::to_string(text->size()) + '\n';
    }
    co_return http::Response::text(200, std::move(summary));
}

asio::awaitable<http::Response> query(http::Request& request) {
    std::string listed;
    for (const auto& [name, value] : http::parse_query(request.query())) {
        listed += name + '=' + value + '\n';
    }
    co_return http::Response::text(200, std::move(listed));
}

std::shared_ptr<const http::Router> make_router() {
    http::Router router;
    router.route("/", http::get([](http::Request&) {
                     return http::ready(http::Response::text(200, "hello"));
                 }));
    router.route("/echo", http::post(echo));
    router.route("/json", http::post(json_probe));
    router.route("/upload", http::post(upload));
    router.route("/query", http::get(query));
    router.route(
        "/stream", http::get([](http::Request&) {
            return http::ready(http::Response::stream(200, std::make_unique<PiecesBody>(false)));
        }));
    router.route(
        "/broken", http::get([](http::Request&) {
            return http::ready(http::Response::stream(200, std::make_unique<PiecesBody>(true)));
        }));
    router.route("/empty",
                 http::get([](http::Request&) { return http::ready(http::Response::empty(204)); }));
    router.layer(http::cors_layer());
    return std::make_shared<const http::Router>(std::move(router));
}

// What a client sees of the server's answers; it stops keeping bytes beyond a bound.
constexpr std::size_t kReplyLimit = 1 << 20;
constexpr std::size_t kMaxPieces = 64;

asio::awaitable<void> send(http::UnixStream& client, std::string_view bytes, std::size_t piece,
                           bool& done) {
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t pieces = 0; !bytes.empty(); ++pieces) {
        // Past the first pieces the rest goes at once: the heads are what the splits are for.
        const std::size_t n =
            piece == 0 || pieces == kMaxPieces ? bytes.size() : std::min(piece, bytes.size());
        auto [ec, written] = co_await asio::async_write(client, asio::buffer(bytes.data(), n),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // the server closed first
        bytes.remove_prefix(n);
        if (piece != 0) co_await asio::post(executor, asio::use_awaitable);
    }
    boost::system::error_code ignored;
    client.shutdown(http::UnixStream::shutdown_send, ignored);
    done = true;
}

asio::awaitable<void> receive(http::UnixStream& client, std::string& reply, bool& done) {
    char buffer[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (reply.size() < kReplyLimit) reply.append(buffer, n);
    }
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A write to a closed peer must come back as an error, not as a signal.
    static const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    static_cast<void>(kSigpipeIgnored);
    static const std::shared_ptr<const http::Router> kRouter = make_router();

    if (size < 1) return 0;
    const std::size_t piece = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    asio::io_context io;
    http::UnixStream client(io);
    http::UnixStream server(io);
    asio::local::connect_pair(client, server);

    std::string reply;
    bool sent = false;
    bool received = false;
    bool served = false;
    asio::co_spawn(io, http::serve_connection(std::move(server), kRouter),
                   [&](std::exception_ptr) { served = true; });
    asio::co_spawn(io, send(client, input, piece, sent), asio::detached);
    asio::co_spawn(io, receive(client, reply, received), asio::detached);

    // Only ready work runs: a socket pair in one process has nothing in flight, so when no
    // handler is ready while work is pending, something waits for what will never come.
    std::size_t idle = 0;
    std::size_t steps = 0;
    for (;;) {
        const std::size_t ran = io.poll();
        if (io.stopped()) break;
        steps += ran;
        idle = ran == 0 ? idle + 1 : 0;
        if (sent && received) {
            boost::system::error_code ignored;
            client.close(ignored);
        }
        if (idle >= 1000) {
            trevalo::fuzz::fail("the connection is stuck",
                                "sent " + std::to_string(sent) + ", received " +
                                    std::to_string(received) + ", reply so far:\n" +
                                    reply.substr(0, 400));
        }
        check(steps < 10'000'000, "the connection keeps running",
              std::string(input.substr(0, 200)));
    }
    check(served && sent && received, "every task finished");
    if (!reply.empty()) {
        check(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "),
              "the server writes HTTP/1.x replies", reply.substr(0, 200));
    }
    return 0;
}

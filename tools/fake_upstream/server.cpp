/*
 * Runs an HTTP/1.1 server on Asio coroutines, over plain TCP, over TLS, or as a CONNECT proxy that
 * ends the tunnel's TLS itself. A listener coroutine accepts sockets and starts one coroutine per
 * connection, each on its own strand. That coroutine reads requests in a loop, obtains a planned
 * reply for each and writes it with the faults, cuts and delays the plan asks for. In fast mode
 * known endpoints get responses rendered at start instead. Options, log and the table of live
 * connections are shared by all of them; stopping closes every socket on its own strand and then
 * joins the threads.
 */
#include "fake_upstream/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "fake_upstream/answers.hpp"
#include "fake_upstream/reply.hpp"

#ifndef TREVALO_FAKE_UPSTREAM_TLS_DIR
#error "TREVALO_FAKE_UPSTREAM_TLS_DIR must name the test TLS directory"
#endif

namespace trevalo::fake_upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes co_await yield the error code as the first tuple element instead of throwing, so a client
// that goes away is an ordinary branch.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// 64 KiB; a longer header is answered with 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// 64 MiB, or 67,108,864 bytes; a larger body is answered with 413.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

void set_cloexec(int fd) {
    // Asio does not set it on accepted sockets; child processes of a test must not hold them.
    const int flags = ::fcntl(fd, F_GETFD);
    // Reads the flags first so that the others survive the change.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// One accepted connection. Its socket, timer and `closed` are only touched on its strand, which
// is also where stop() closes them.
struct Connection {
    // The timer takes its executor from the member socket, so both complete on the same strand.
    // The socket must stay declared before the timer, since members are initialised in that order.
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    bool closed = false;
};

// Complete responses, head and body, for fast mode. They are filled before the threads start and
// not changed afterwards, so they are read without a lock.
struct Prepared {
    std::string chat;
    std::string chat_stream;
    std::string embeddings;
    std::string speech;
    std::string transcriptions;

    // Null for an unknown endpoint; the caller then builds an answer in the normal way.
    const std::string* find(std::string_view target, std::string_view body) const {
        switch (endpoint_of(target)) {
            case Endpoint::chat:
                return asks_for_stream(body) ? &chat_stream : &chat;
            case Endpoint::embeddings:
                return &embeddings;
            case Endpoint::speech:
                return &speech;
            case Endpoint::transcriptions:
                return &transcriptions;
            case Endpoint::unknown:
                break;
        }
        return nullptr;
    }
};

// render_whole takes no notice of faults, cuts and delays, so what is prepared here is sent in
// full and without pauses.
Prepared prepare(const Behaviour& defaults) {
    auto whole = [&](Endpoint e, bool stream) {
        return render_whole(prepared_answer(e, stream, defaults), true);
    };
    return {whole(Endpoint::chat, false), whole(Endpoint::chat, true),
            whole(Endpoint::embeddings, false), whole(Endpoint::speech, false),
            whole(Endpoint::transcriptions, false)};
}

// State used by every connection. Coroutines hold plain references to it, so it must outlive them
// all.
struct Shared {
    Options options;
    RequestLog log;
    Prepared prepared;
    std::optional<ssl::context> tls;
    // Atomic because connections on different threads draw from it. The first answer gets 1;
    // responses prepared for fast mode draw no number.
    std::atomic<std::uint64_t> serial{0};

    // Guards stopping and live, and nothing else in this struct.
    std::mutex mutex;
    bool stopping = false;
    // Weak pointers, so the table does not keep a finished connection alive; the serving coroutine
    // owns it.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live;

    // The flag is tested and the entry added under one lock. A connection is therefore either in
    // the table when stop() copies it or refused here, and cannot slip between the two.
    bool track(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        live.emplace(c.get(), c);
        return true;
    }
    void untrack(Connection* c) {
        std::lock_guard lock(mutex);
        live.erase(c);
    }
};

// Removes the connection from the table however its coroutine ends, by return or by exception. It
// has to run before the Connection is freed, because the table is keyed by address and a new
// connection could get the same one.
struct Tracked {
    Shared& shared;
    Connection* connection;
    ~Tracked() { shared.untrack(connection); }
};

// Where a request came from, for the record.
struct Origin {
    std::string tunnel;
    bool tls = false;
    // True just for the outer connection in proxy mode, so a CONNECT inside a tunnel is refused
    // with 405.
    bool allow_connect = false;
};

// Splits at the last colon and accepts port 443 alone. With "example.test" in the list,
// "Example.Test:443" passes, while "example.test:80" and "example.test" do not.
bool tunnel_allowed(std::string_view target, const std::vector<std::string>& hosts) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos || target.substr(colon + 1) != "443") return false;
    const auto host = target.substr(0, colon);
    return std::ranges::any_of(hosts, [&](const auto& h) { return beast::iequals(h, host); });
}

// A response without a body for refusals. It announces a close because each caller ends the
// connection after sending it.
std::string plain_answer(std::uint16_t status) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       reason_phrase(status));
}

// Writes all of the data or yields false. The buffer does not copy, so the text must live until
// the write completes; callers keep it in a named local or pass a literal.
template <class Stream>
asio::awaitable<bool> write(Stream& stream, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kUseTuple);
    co_return !ec;
}

// The timer's own result is ignored: stop() sets closed before it cancels the timer, so the flag
// tells an interrupted pause from a finished one.
asio::awaitable<bool> pause(Connection& c, std::chrono::milliseconds delay) {
    c.timer.expires_after(delay);
    co_await c.timer.async_wait(kUseTuple);
    co_return !c.closed;
}

// Holds the connection until the client (or stop()) closes it, reading and dropping what comes.
template <class Stream>
asio::awaitable<void> wait_until_closed(Stream& stream, Connection& c) {
    std::array<char, 4096> scratch;
    while (!c.closed) {
        // A read has to be pending for the close to be noticed; the end of the stream arrives as
        // an error too.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
        if (ec) co_return;
    }
}

void drop(Connection& c, bool reset) {
    error_code ec;
    // Linger with a zero timeout makes close send a reset and discard unsent data, where a plain
    // close ends the stream in order.
    if (reset) c.socket.set_option(asio::socket_base::linger(true, 0), ec);
    // Closes the TCP socket beneath any TLS stream, so a TLS client gets no closing alert and sees
    // the data break off.
    c.socket.close(ec);
}

// Carries out a plan; false when the connection is finished afterwards. `whole` tells whether
// the answer was written to its end.
template <class Stream>
asio::awaitable<bool> perform(Stream& stream, Connection& c, const Reply& reply, bool keep_alive,
                              bool& whole) {
    // Set first, so that every early return below reports an unfinished answer.
    whole = false;
    if (reply.first_byte_delay.count() > 0 && !co_await pause(c, reply.first_byte_delay)) {
        co_return false;
    }
    // The first byte delay above applies to faults as well, so a reset can be made to come late.
    switch (reply.fault) {
        case Fault::reset:
            drop(c, true);
            co_return false;
        case Fault::hang:
            co_await wait_until_closed(stream, c);
            co_return false;
        case Fault::stall: {
            const std::string head = render_head(reply, keep_alive);
            // The client has the status and headers by now and waits for a body that does not
            // come.
            if (co_await write(stream, head)) co_await wait_until_closed(stream, c);
            co_return false;
        }
        case Fault::none:
            break;
    }

    // The head is collected together with the first body data, so they leave in one write.
    std::string out = render_head(reply, keep_alive);
    if (reply.framing == Framing::length) {
        std::string body;
        for (const auto& piece : reply.pieces) body += piece;
        if (reply.cut_after) {
            // The head still states the full length. With a body of 100 bytes and a cut after 10,
            // the client is told 100, receives 10 and then sees the close. A cut beyond the end
            // sends the whole body.
            out.append(body, 0, std::min<std::size_t>(*reply.cut_after, body.size()));
            co_await write(stream, out);
            drop(c, false);
            co_return false;
        }
        out += body;
        whole = co_await write(stream, out);
        co_return whole;
    }

    // With a delay, each chunk is written before the pause that precedes the next one. For three
    // pieces the writes are head and chunk 0, then chunk 1, then chunk 2 with the last chunk
    // marker. Without a delay everything gathers into one write.
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        // Tested before the pause, so the cut does not wait out another delay. A cut after 0 sends
        // the head alone.
        if (reply.cut_after && i == *reply.cut_after) break;
        if (i > 0 && reply.piece_delay.count() > 0) {
            if (!co_await write(stream, out) || !co_await pause(c, reply.piece_delay)) {
                co_return false;
            }
            out.clear();
        }
        append_chunk(out, reply.pieces[i]);
    }
    if (reply.cut_after) {
        // The body never gets its last chunk, whether the cut came before the end or at it.
        co_await write(stream, out);
        drop(c, false);
        co_return false;
    }
    out += kLastChunk;
    whole = co_await write(stream, out);
    co_return whole;
}

// Answers a request Beast could not read, where answering makes sense at all.
template <class Stream>
asio::awaitable<void> refuse_unreadable(Stream& stream, error_code ec) {
    // Zero means no answer: the transport failed, or the client closed between requests or in the
    // middle of one. Other errors in Beast's HTTP category mean the text itself was malformed and
    // give 400.
    std::uint16_t status = 0;
    if (ec == http::error::body_limit) {
        status = 413;
    } else if (ec == http::error::header_limit) {
        status = 431;
    } else if (ec.category() == make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        status = 400;
    }
    if (status == 0) co_return;
    const std::string refusal = plain_answer(status);
    co_await write(stream, refusal);
}

// Copies everything, because the request belongs to a parser that is gone by the next round.
RecordedRequest to_record(const http::request<http::string_body>& req, const Origin& origin) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    r.tunnel = origin.tunnel;
    r.tls = origin.tls;
    return r;
}

// Serves requests until the connection ends; yields the target of an accepted CONNECT, after
// which the caller continues inside the tunnel.
template <class Stream>
asio::awaitable<std::optional<std::string>> serve_requests(Stream& stream,
                                                           beast::flat_buffer& buffer,
                                                           Connection& c, Shared& shared,
                                                           Origin origin) {
    const bool fast = shared.options.fast;
    while (!c.closed) {
        // A parser reads one message, so each round needs a new one. The buffer is kept across
        // rounds, as it may already hold the start of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        // The header is read by itself so that CONNECT and Expect can be handled before any body
        // arrives.
        if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
            ec) {
            co_await refuse_unreadable(stream, ec);
            co_return std::nullopt;
        }
        auto& req = parser.get();

        if (req.method() == http::verb::connect) {
            // Copied because it is returned to the caller after the parser is destroyed.
            const std::string target(req.target());
            if (!origin.allow_connect) {
                const std::string refusal = plain_answer(405);
                co_await write(stream, refusal);
                co_return std::nullopt;
            }
            const bool allowed = tunnel_allowed(target, shared.options.tunnel_hosts);
            // Logged before the verdict is sent, and refused targets are logged too, with accepted
            // false.
            if (!fast) shared.log.record_connect({target, allowed});
            if (!allowed) {
                const std::string refusal = plain_answer(403);
                co_await write(stream, refusal);
                co_return std::nullopt;
            }
            if (!co_await write(stream, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
                co_return std::nullopt;
            }
            co_return target;
        }

        // A client that sends this header may hold its body back until the interim response
        // arrives, so it must go out before the body is read.
        if (beast::iequals(req[http::field::expect], "100-continue") &&
            !co_await write(stream, "HTTP/1.1 100 Continue\r\n\r\n")) {
            co_return std::nullopt;
        }
        // A request without a body is already complete after its header.
        if (!parser.is_done()) {
            if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple); ec) {
                co_await refuse_unreadable(stream, ec);
                co_return std::nullopt;
            }
        }
        const bool keep_alive = req.keep_alive();

        if (fast) {
            if (const auto* whole = shared.prepared.find(req.target(), req.body())) {
                if (!co_await write(stream, *whole) || !keep_alive) co_return std::nullopt;
                continue;
            }
        } else {
            // Recorded before answering, so a test can wait for a request whose answer hangs.
            shared.log.record(to_record(req, origin));
        }
        const Request request{req.method_string(), req.target(), req[http::field::content_type],
                              req.body()};
        // Also reached in fast mode when the endpoint has no prepared response.
        const Reply reply = answer(request, shared.options.defaults, ++shared.serial);
        bool whole = false;
        const bool go_on = co_await perform(stream, c, reply, keep_alive, whole);
        // Recorded after the last write or the break, so a test waiting for ended answers knows
        // the transfer is over.
        if (!fast) shared.log.record_answer({std::string(req.target()), whole});
        if (!go_on || !keep_alive) co_return std::nullopt;
    }
    co_return std::nullopt;
}

// Takes the connection by shared pointer, which keeps the socket alive for as long as this
// coroutine runs.
asio::awaitable<void> serve_connection(Shared& shared, std::shared_ptr<Connection> c) {
    Tracked tracked{shared, c.get()};
    beast::flat_buffer buffer;
    if (shared.options.transport == Transport::tls) {
        // The TLS stream refers to the connection's socket instead of owning it, so stop() and
        // drop() can still close it through the Connection.
        ssl::stream<tcp::socket&> tls(c->socket, *shared.tls);
        if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kUseTuple); ec) {
            co_return;
        }
        const Origin direct{"", true, false};
        co_await serve_requests(tls, buffer, *c, shared, direct);
        co_return;
    }
    const Origin direct{"", false, shared.options.proxy};
    const auto tunnel = co_await serve_requests(c->socket, buffer, *c, shared, direct);
    // No target means the client finished or was refused; with one, its next bytes belong to a TLS
    // handshake.
    if (!tunnel || c->closed) co_return;
    ssl::stream<tcp::socket&> tls(c->socket, *shared.tls);
    // The client may already have sent the start of its handshake behind the CONNECT.
    if (auto [ec, used] =
            co_await tls.async_handshake(ssl::stream_base::server, buffer.data(), kUseTuple);
        ec) {
        co_return;
    }
    // A second buffer, because the first was filled with bytes from outside the encryption and
    // this one receives decrypted requests.
    beast::flat_buffer inner;
    // Requests read in here are logged with the CONNECT target they came through.
    const Origin tunnelled{*tunnel, true, false};
    co_await serve_requests(tls, inner, *c, shared, tunnelled);
}

// Runs on the acceptor's strand, where stop() also closes the acceptor, so the is_open check does
// not race with it.
asio::awaitable<void> accept_loop(Shared& shared, asio::io_context& io, tcp::acceptor& acceptor,
                                  asio::steady_timer& backoff) {
    for (;;) {
        // Each connection gets its own strand, where stop() can reach its socket safely.
        const auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
        // Tested before the error, since closing the acceptor makes the pending accept fail and
        // that must end the loop, not start a backoff.
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or similar: give the system a moment instead of spinning.
            backoff.expires_after(std::chrono::milliseconds{20});
            co_await backoff.async_wait(kUseTuple);
            continue;
        }
        set_cloexec(socket.native_handle());
        error_code ignored;
        // Turns off Nagle's algorithm, so small delayed chunks leave when written instead of being
        // held back and merged.
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(std::move(socket));
        // Refused once stopping has begun; the next round then finds the acceptor closed.
        if (!shared.track(c)) {
            c->socket.close(ignored);
            continue;
        }
        // Taken out first because the order in which arguments are evaluated is not fixed, and c
        // is moved from in the call below.
        auto executor = c->socket.get_executor();
        asio::co_spawn(executor, serve_connection(shared, std::move(c)), [](std::exception_ptr) {
            // A connection that fails is dropped; the listener keeps serving.
        });
    }
}

// Certificate and key fall back to the test files independently, so a caller who gives one
// normally has to give the other as well.
std::expected<ssl::context, std::string> make_tls_context(const Options& options) {
    const auto dir = test_tls_directory();
    const auto cert = options.cert_file.empty() ? dir / "upstream.pem" : options.cert_file;
    const auto key = options.key_file.empty() ? dir / "upstream.key" : options.key_file;
    ssl::context ctx(ssl::context::tls_server);
    // Leaves TLS 1.2 and later.
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    ctx.use_certificate_chain_file(cert.string(), ec);
    if (ec) {
        return std::unexpected(
            fmt::format("cannot load certificate {}: {}", cert.string(), ec.message()));
    }
    ctx.use_private_key_file(key.string(), ssl::context::pem, ec);
    if (ec) {
        return std::unexpected(fmt::format("cannot load key {}: {}", key.string(), ec.message()));
    }
    return ctx;
}

}  // namespace

std::vector<std::string> provider_hosts() {
    return {"api.openai.com", "openrouter.ai", "api.groq.com", "api.sambanova.ai"};
}

// Fixed when the program is built, so the directory must exist where it runs unless certificate
// and key are both given.
std::filesystem::path test_tls_directory() {
    return TREVALO_FAKE_UPSTREAM_TLS_DIR;
}

// The member order matters, as destruction runs backwards: the acceptor and timer go before the
// io_context they use, and the io_context, which destroys leftover coroutines, goes before the
// shared state they refer to.
struct FakeUpstream::Impl {
    Shared shared;
    asio::io_context io;
    std::optional<asio::steady_timer> backoff;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool stopped = false;

    // Joins the serving threads, so it must not be called from one of them. A repeated call
    // returns at once, which lets the destructor call it after an explicit stop.
    void stop() {
        if (stopped) return;
        stopped = true;
        std::vector<std::shared_ptr<Connection>> open;
        {
            // Raising the flag and copying the table under one lock leaves no connection out:
            // later ones are refused by track().
            std::lock_guard lock(shared.mutex);
            shared.stopping = true;
            for (auto& [raw, weak] : shared.live) {
                if (auto c = weak.lock()) open.push_back(std::move(c));
            }
        }
        // Posted instead of called directly, because accept_loop may be using both objects on this
        // strand at the moment.
        asio::post(acceptor->get_executor(), [this] {
            error_code ignored;
            acceptor->close(ignored);
            backoff->cancel();
        });
        for (auto& c : open) {
            asio::post(c->socket.get_executor(), [c] {
                // Set before the close and the cancel, so a coroutine they wake already sees it.
                c->closed = true;
                error_code ignored;
                c->socket.close(ignored);
                c->timer.cancel();
            });
        }
        open.clear();
        // Every coroutine now ends at its next step, so the threads run out of work.
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

FakeUpstream::FakeUpstream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeUpstream::~FakeUpstream() {
    stop();
}

// Builds everything in order and reports the first failure as text; exceptions are turned into the
// same kind of error at the end.
std::expected<std::unique_ptr<FakeUpstream>, std::string> FakeUpstream::start(Options options) {
    try {
        auto impl = std::make_unique<Impl>();
        auto& shared = impl->shared;
        shared.options = std::move(options);
        const auto& opts = shared.options;
        if (opts.fast) shared.prepared = prepare(opts.defaults);
        // A proxy needs the certificate even with plain transport, because it answers inside the
        // tunnel in place of the real host.
        if (opts.transport == Transport::tls || opts.proxy) {
            auto ctx = make_tls_context(opts);
            if (!ctx) return std::unexpected(ctx.error());
            shared.tls.emplace(std::move(*ctx));
        }

        error_code ec;
        const auto address = asio::ip::make_address(opts.host, ec);
        if (ec) return std::unexpected(fmt::format("invalid host {}: {}", opts.host, ec.message()));
        const tcp::endpoint endpoint(address, opts.port);
        auto& acceptor = impl->acceptor.emplace(asio::make_strand(impl->io));
        impl->backoff.emplace(acceptor.get_executor());
        // Each step runs only if the ones before it left ec clear, so the message below names the
        // first failure.
        if (acceptor.open(endpoint.protocol(), ec); !ec) {
            set_cloexec(acceptor.native_handle());
            // Lets a restart bind the same port while old connections still linger in TIME_WAIT.
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("cannot listen on {}:{}: {}", opts.host, opts.port, ec.message()));
        }
        // Asked of the socket, because with port 0 the system has just picked the number.
        impl->port = acceptor.local_endpoint().port();

        // Spawned before the threads start, since run() returns as soon as it has no work. The
        // pending accept is what keeps the threads running.
        asio::co_spawn(acceptor.get_executor(),
                       accept_loop(shared, impl->io, acceptor, *impl->backoff),
                       [](std::exception_ptr) {});
        const unsigned count = std::max(1u, opts.threads);
        for (unsigned i = 0; i < count; ++i) {
            // Refers to the io_context inside the heap object, so handing the unique_ptr on below
            // does not invalidate it.
            impl->threads.emplace_back([&io = impl->io] {
                for (;;) {
                    try {
                        // A normal return means there is no work left, which ends the thread.
                        // After an exception the loop calls run() again.
                        io.run();
                        return;
                    } catch (...) {
                        // A handler that throws must not take the server down.
                    }
                }
            });
        }
        return std::unique_ptr<FakeUpstream>(new FakeUpstream(std::move(impl)));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("cannot start the fake upstream: {}", e.what()));
    }
}

// The port really bound, which differs from the option when that was 0.
std::uint16_t FakeUpstream::port() const {
    return impl_->port;
}

std::string FakeUpstream::url() const {
    const auto& opts = impl_->shared.options;
    const auto scheme = opts.transport == Transport::tls ? "https" : "http";
    const bool v6 = opts.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", opts.host, v6 ? "]" : "",
                       impl_->port);
}

// The reference stays usable after stop(), until this object is destroyed.
RequestLog& FakeUpstream::log() {
    return impl_->shared.log;
}

void FakeUpstream::stop() {
    impl_->stop();
}

}  // namespace trevalo::fake_upstream

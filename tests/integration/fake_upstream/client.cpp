/*
 * Sends HTTP/1.1 requests over plain TCP or TLS, optionally through a CONNECT tunnel, and turns
 * the outcome, failures included, into a Reply with an error text instead of an exception for the
 * steps it checks. A call parses the URL, builds the request, then reuses the kept connection or
 * opens one by resolving, connecting, tunnelling and handshaking in that order, and finally
 * exchanges request and answer. Each asynchronous step is driven to completion on one private
 * io_context, so callers see blocking behaviour. The connection outlives a call only when the
 * exchange left it in step and the origin stays the same, and changing the proxy or the trusted
 * root drops it.
 */
#include "integration/fake_upstream/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>
#include <expected>
#include <optional>
#include <random>
#include <string_view>
#include <variant>

#include "fake_upstream/server.hpp"

namespace trevalo::fake_upstream::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Far beyond any delay the fake is told to make: only a broken server runs into it.
constexpr std::chrono::seconds kCallLimit{30};

std::string failure(std::string_view step, error_code ec) {
    return std::string(step) + ": " + ec.message();
}

struct Url {
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    std::string target;  // path and query; "/" when the URL has neither

    std::string authority() const { return host + ":" + std::to_string(port); }
    // The Host header names the port only when it is not the scheme's own.
    std::string host_field() const { return port == (tls ? 443 : 80) ? host : authority(); }
    std::string origin() const { return (tls ? "https://" : "http://") + authority(); }
};

std::expected<Url, std::string> parse_url(std::string_view text) {
    Url url;
    std::string_view rest = text;
    if (rest.starts_with("https://")) {
        url.tls = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return std::unexpected("not an http or https URL: " + std::string(text));
    }
    const auto path_at = rest.find_first_of("/?");
    const auto authority = rest.substr(0, path_at);
    // With no path or query, path_at is npos, so the substr above took the whole rest as authority
    // and the target falls back to "/".
    url.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    // A request target has to start with a slash, so a query that directly follows the authority
    // gets one put in front.
    if (url.target.starts_with('?')) url.target.insert(0, 1, '/');

    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    // The scheme's port stands unless an explicit one overwrites it below.
    url.port = url.tls ? 443 : 80;
    if (colon != std::string_view::npos) {
        const auto digits = authority.substr(colon + 1);
        const char* end = digits.data() + digits.size();
        const auto parsed = std::from_chars(digits.data(), end, url.port);
        // Parsing into a 16-bit port makes 65536 fail as out of range. The ptr check rejects
        // trailing text such as "80x", an empty port fails as having no digits, and 0 is refused
        // by hand because it parses.
        if (parsed.ec != std::errc{} || parsed.ptr != end || url.port == 0) {
            return std::unexpected("bad port in URL: " + std::string(text));
        }
    }
    if (url.host.empty()) return std::unexpected("no host in URL: " + std::string(text));
    return url;
}

// Adds "Name: value" lines to a request.
std::expected<void, std::string> add_header_lines(http::fields& fields,
                                                  const std::vector<std::string>& lines) {
    for (const std::string_view line : lines) {
        // The first colon ends the name, so a value may contain colons itself: "X-Time: 10:30"
        // gives "10:30". A line without a colon or with an empty name ends the call before
        // anything is sent.
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            return std::unexpected("not a header line: " + std::string(line));
        }
        auto value = line.substr(colon + 1);
        while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
        // insert adds a field beside an existing one of the same name, where set would replace it,
        // so repeated header lines all go out.
        fields.insert(line.substr(0, colon), value);
    }
    return {};
}

// A boundary that no field contains, so that no part ends early.
std::string form_boundary(const std::vector<FormField>& fields) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::mt19937 bits(std::random_device{}());
    std::uniform_int_distribution<std::size_t> digit(0, kHex.size() - 1);
    for (;;) {
        // The result is 24 dashes followed by 24 random hex digits. Only the data needs searching:
        // names and filenames sit inside a header line with their line breaks escaped, so they
        // cannot start a delimiter line.
        std::string boundary(24, '-');
        for (int i = 0; i < 24; ++i) boundary += kHex[digit(bits)];
        const bool unused = std::none_of(fields.begin(), fields.end(), [&](const FormField& f) {
            return f.data.find(boundary) != std::string::npos;
        });
        if (unused) return boundary;
    }
}

// A quoted Content-Disposition parameter, with quotes and line breaks escaped as browsers do.
std::string quoted_parameter(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Each part is a delimiter line, its headers, an empty line and the raw data. The CRLF after the
// data belongs to the next delimiter, so the server does not count it as content. The boundary
// must be the one announced in the Content-Type header. Without any fields only the closing
// delimiter remains.
std::string form_body(const std::vector<FormField>& fields, std::string_view boundary) {
    std::string body;
    for (const auto& field : fields) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=" + quoted_parameter(field.name);
        if (!field.filename.empty()) {
            // The only files the fake takes are audio clips.
            body +=
                "; filename=" + quoted_parameter(field.filename) + "\r\nContent-Type: audio/mpeg";
        }
        body += "\r\n\r\n";
        body += field.data;
        body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

// Runs one asynchronous operation to its end. The streams' deadlines bound how long that takes,
// which blocking calls on the socket could not guarantee.
template <class Start>
error_code run(asio::io_context& io, Start start) {
    // Stays at success unless the handler stores an error. Both this variable and whatever the
    // operation refers to may live on the stack, because io.run() returns only when no work is
    // left. The restart matters from the second operation on: an io_context that ran out of work
    // counts as stopped, and run() would then return at once without doing anything.
    error_code result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
}

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;
using Stream = std::variant<PlainStream, TlsStream>;

// The buffer lives as long as the stream, because a read may take in bytes beyond the current
// message and those belong to the next one read from the same connection.
struct Connection {
    std::string origin;       // the scheme, host and port it leads to
    long connect_status = 0;  // the proxy's answer when it is a tunnel
    Stream stream;
    beast::flat_buffer buffer;
};

// Asks the proxy for a tunnel to `authority`; the proxy's status lands in `connect_status`.
std::expected<void, std::string> open_tunnel(asio::io_context& io, PlainStream& proxy,
                                             const std::string& authority, long& connect_status) {
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (const auto ec =
            run(io, [&](auto done) { http::async_write(proxy, request, std::move(done)); })) {
        return std::unexpected(failure("send CONNECT " + authority, ec));
    }
    // This buffer ends with the function, so bytes read past the answer's head would be lost to
    // the TLS handshake. That is why the function insists below that it is empty.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    if (const auto ec = run(io, [&](auto done) {
            http::async_read_header(proxy, buffer, answer, std::move(done));
        })) {
        return std::unexpected(failure("read the answer to CONNECT " + authority, ec));
    }
    // Stored before the check, so a refusal reaches the caller as a number too: a 407 fails the
    // test below, as 407 / 100 is 4, yet still shows up in the reply.
    connect_status = answer.get().result_int();
    if (connect_status / 100 != 2) {
        return std::unexpected("the proxy answered CONNECT " + authority + " with " +
                               std::to_string(connect_status));
    }
    // The client speaks first in TLS, so anything here is the proxy's mistake.
    if (buffer.size() != 0) {
        return std::unexpected("the proxy sent bytes after its answer to CONNECT " + authority);
    }
    return {};
}

std::expected<void, std::string> start_tls(asio::io_context& io, TlsStream& tls,
                                           const std::string& host) {
    SSL* session = tls.native_handle();
    error_code not_an_address;
    (void)asio::ip::make_address(host, not_an_address);
    // Certificates list addresses apart from names, and SNI carries names only.
    const bool ready =
        not_an_address ? SSL_set_tlsext_host_name(session, host.c_str()) == 1 &&
                             SSL_set1_host(session, host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
    if (!ready) return std::unexpected("cannot set up TLS for " + host);
    // Without this the handshake would go through even when the certificate fails verification,
    // and the roots loaded into the context would have no effect.
    tls.set_verify_mode(ssl::verify_peer);
    if (const auto ec = run(io, [&](auto done) {
            tls.async_handshake(ssl::stream_base::client, std::move(done));
        })) {
        std::string error = failure("TLS handshake with " + host, ec);
        // The handshake error alone says little about a bad certificate, so the verifier's own
        // reason is appended. Failures that have nothing to do with the certificate leave the
        // verdict at X509_V_OK and add nothing.
        if (const long verdict = SSL_get_verify_result(session); verdict != X509_V_OK) {
            error += std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
        }
        return std::unexpected(error);
    }
    return {};
}

using AnswerParser = http::response_parser<http::string_body>;

std::unique_ptr<AnswerParser> fresh_parser() {
    auto parser = std::make_unique<AnswerParser>();
    // Lifts Beast's default limit on body size, which would turn a large answer into a read error.
    // A parser takes one message, so each interim answer needs a new one after it.
    parser->body_limit(boost::none);
    return parser;
}

// Sends the request and reads its answer into `reply`; false when the connection cannot carry
// another request. With "Expect: 100-continue" the body waits for the server's 100.
template <class S>
bool exchange(asio::io_context& io, S& stream, beast::flat_buffer& buffer,
              http::request<http::string_body>& request, Reply& reply) {
    // Remembers how much has gone out: after a header-only write, a full write with the same
    // serializer sends just the body. It refers to the request, which must outlive it.
    http::request_serializer<http::string_body> serializer(request);
    bool body_sent = !beast::iequals(request[http::field::expect], "100-continue");
    const auto send = [&](bool whole) {
        return run(io, [&](auto done) {
            if (whole) {
                http::async_write(stream, serializer, std::move(done));
            } else {
                http::async_write_header(stream, serializer, std::move(done));
            }
        });
    };
    auto answer = fresh_parser();
    // Dereferences the parser at call time, so after the loop below replaces it the same lambda
    // reads into the new one.
    const auto read_head = [&] {
        return run(io, [&](auto done) {
            http::async_read_header(stream, buffer, *answer, std::move(done));
        });
    };

    if (const auto ec = send(body_sent)) {
        reply.error = failure("send the request", ec);
        return false;
    }
    if (const auto ec = read_head()) {
        reply.error = failure("read the answer", ec);
        return false;
    }
    // Interim 1xx answers precede the final one. A 100 releases a body held back, once; others,
    // such as 103, are skipped. If a final status comes first, say 417, the loop does not run and
    // the body stays unsent.
    while (answer->get().result_int() / 100 == 1) {
        if (!body_sent && answer->get().result() == http::status::continue_) {
            if (const auto ec = send(true)) {
                reply.error = failure("send the request body", ec);
                return false;
            }
            body_sent = true;
        }
        answer = fresh_parser();
        if (const auto ec = read_head()) {
            reply.error = failure("read the answer after an interim one", ec);
            return false;
        }
    }

    // Status and content type are copied before the body is read, so they are there even when the
    // body is cut off.
    reply.status = answer->get().result_int();
    reply.content_type = answer->get()[http::field::content_type];
    error_code ec;
    // An answer without a body can be complete once its head is read, and then there is nothing
    // left to wait for.
    if (!answer->is_done()) {
        ec =
            run(io, [&](auto done) { http::async_read(stream, buffer, *answer, std::move(done)); });
    }
    // Taken before the error is looked at, so a body that broke off or ran into the deadline still
    // delivers the part that arrived.
    reply.body = std::move(answer->get().body());
    if (ec) {
        reply.cut = true;
        reply.error = failure("read the answer's body", ec);
        return false;
    }
    // A server that answered without the body held back leaves the connection out of step.
    return body_sent && answer->get().keep_alive() && !answer->need_eof();
}

}  // namespace

// Declaration order matters: members are destroyed in reverse, so the connection goes before the
// io_context that its stream runs on.
struct Client::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::optional<Url> proxy;
    std::string setup_error;  // what use_proxy or trust_test_root failed at, for every call
    std::unique_ptr<Connection> connection;

    Impl() {
        error_code ec;
        tls.set_default_verify_paths(ec);  // without them verification fails and says so
    }

    // Returns a connection ready for requests, or the step that failed. With a proxy, the first
    // hop is the proxy and the tunnel leads on to the URL's host, whose name the proxy resolves;
    // the TLS handshake then runs inside the tunnel against that host, not the proxy.
    std::expected<std::unique_ptr<Connection>, std::string> open(const Url& url,
                                                                 long& connect_status) {
        if (proxy && !url.tls) {
            return std::unexpected("plain http through a proxy is not supported: " + url.origin());
        }
        const Url& first_hop = proxy ? *proxy : url;
        tcp::resolver resolver(io);
        error_code unresolved;
        const auto endpoints =
            resolver.resolve(first_hop.host, std::to_string(first_hop.port), unresolved);
        if (unresolved) return std::unexpected(failure("resolve " + first_hop.host, unresolved));
        PlainStream tcp(io);
        // Set once for the connect, the CONNECT exchange and the TLS handshake, which therefore
        // share the 30 seconds. The deadline belongs to the stream and moves with it into the TLS
        // layer.
        tcp.expires_after(kCallLimit);
        if (const auto ec =
                run(io, [&](auto done) { tcp.async_connect(endpoints, std::move(done)); })) {
            return std::unexpected(failure("connect to " + first_hop.authority(), ec));
        }
        if (proxy) {
            if (auto tunnel = open_tunnel(io, tcp, url.authority(), connect_status); !tunnel) {
                return std::unexpected(tunnel.error());
            }
        }
        if (!url.tls) {
            return std::unique_ptr<Connection>(
                new Connection{url.origin(),
                               connect_status,
                               Stream(std::in_place_type<PlainStream>, std::move(tcp)),
                               {}});
        }
        // The TLS stream is built in its final place and the handshake runs there. If it fails,
        // the unique_ptr closes the half-open connection on return.
        auto opened = std::unique_ptr<Connection>(
            new Connection{url.origin(),
                           connect_status,
                           Stream(std::in_place_type<TlsStream>, std::move(tcp), tls),
                           {}});
        if (auto started = start_tls(io, std::get<TlsStream>(opened->stream), url.host); !started) {
            return std::unexpected(started.error());
        }
        return opened;
    }

    // Checks come in order of cost: a failed setup, a bad URL or a bad header line returns before
    // any network work and leaves a kept connection untouched. The request is sent at most once,
    // so a kept connection that the server has closed meanwhile shows up as an error in the reply.
    Reply call(const std::string& url_text, http::verb method, std::string body,
               const std::vector<std::string>& headers) {
        Reply reply;
        if (!setup_error.empty()) {
            reply.error = setup_error;
            return reply;
        }
        const auto url = parse_url(url_text);
        if (!url) {
            reply.error = url.error();
            return reply;
        }
        http::request<http::string_body> request{method, url->target, 11};
        request.set(http::field::host, url->host_field());
        if (auto added = add_header_lines(request, headers); !added) {
            reply.error = added.error();
            return reply;
        }
        request.body() = std::move(body);
        // Derives the Content-Length from the body, so it has to follow the assignment of the
        // body.
        request.prepare_payload();

        // Compares scheme, host and port, so a change from http to https on the same host also
        // opens a new connection. The path plays no part.
        if (connection && connection->origin != url->origin()) connection.reset();
        if (!connection) {
            auto opened = open(*url, reply.connect_status);
            if (!opened) {
                reply.error = opened.error();
                return reply;
            }
            connection = std::move(*opened);
        }
        // On a reused connection no CONNECT is sent, so the status the tunnel was opened with is
        // repeated in each reply. It is 0 without a proxy.
        reply.connect_status = connection->connect_status;
        const bool reusable = std::visit(
            [&](auto& stream) {
                // Renews the deadline for this exchange. Without it a kept connection would still
                // carry the one from its opening or from the previous call, which may have passed
                // already.
                beast::get_lowest_layer(stream).expires_after(kCallLimit);
                return exchange(io, stream, connection->buffer, request, reply);
            },
            connection->stream);
        // Any failure, an unsent body or an answer that ends with the connection leaves the stream
        // unusable, so the next call opens a new one.
        if (!reusable) connection.reset();
        return reply;
    }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Client::~Client() = default;

// Drops the connection first, because the origin does not mention the proxy: a later call to the
// same origin would otherwise go on using the old route. Nothing is returned; a bad proxy URL
// surfaces as the error of the calls that follow.
void Client::use_proxy(const std::string& proxy_url) {
    impl_->connection.reset();
    auto proxy = parse_url(proxy_url);
    if (!proxy) {
        impl_->setup_error = "proxy: " + proxy.error();
    } else if (proxy->tls) {
        impl_->setup_error = "an https proxy is not supported: " + proxy_url;
    } else {
        impl_->proxy = std::move(*proxy);
    }
}

// Starts from a new context without the system's default paths, which leaves the test root as the
// only one. It replaces the old context only after the file has loaded, and the dropped connection
// forces a new handshake under the new trust.
void Client::trust_test_root() {
    impl_->connection.reset();
    const auto root = (test_tls_directory() / "root_ca.pem").string();
    ssl::context only_the_root(ssl::context::tls_client);
    error_code ec;
    only_the_root.load_verify_file(root, ec);
    if (ec) {
        impl_->setup_error = failure("load " + root, ec);
    } else {
        impl_->tls = std::move(only_the_root);
    }
}

Reply Client::post(const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers) {
    return impl_->call(url, http::verb::post, body, headers);
}

Reply Client::post_form(const std::string& url, const std::vector<FormField>& fields,
                        const std::vector<std::string>& headers) {
    const auto boundary = form_boundary(fields);
    auto lines = headers;
    // Must name the boundary used for the body. It is added to the caller's headers without
    // replacing any, so a Content-Type passed in would go out as a second one.
    lines.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
    return impl_->call(url, http::verb::post, form_body(fields, boundary), lines);
}

Reply Client::get(const std::string& url) {
    return impl_->call(url, http::verb::get, {}, {});
}

// Cuts the body at empty lines and keeps the events whose first line starts with "data: ", without
// that prefix. Events that start with another field are skipped, and further lines of a kept event
// stay in its text as they are.
std::vector<std::string> sse_data(const std::string& body) {
    std::vector<std::string> events;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto end = body.find("\n\n", pos);
        // The last event may lack its empty line. In "data: a\n\ndata: b" the first search ends at
        // 7 and yields "a", the next starts at 9, finds nothing and takes the rest up to 16 as
        // "b"; pos then becomes 18, past the end, and the loop stops.
        if (end == std::string::npos) end = body.size();
        const std::string_view event(body.data() + pos, end - pos);
        if (event.starts_with("data: ")) events.emplace_back(event.substr(6));
        pos = end + 2;
    }
    return events;
}

}  // namespace trevalo::fake_upstream::testing

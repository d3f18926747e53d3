#include "upstream/detail/exchange.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/detail/client_core.hpp"
#include "upstream/detail/request_encoder.hpp"

namespace trevalo::upstream::detail {
namespace {

constexpr int kMaxRedirects = 10;
// Bodies up to this size go out in the same write as the head.
constexpr std::size_t kInlineBodyLimit = 16 * 1024;
// A proxy's answer to CONNECT larger than this is not an answer.
constexpr std::size_t kTunnelAnswerLimit = 64 * 1024;


bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string authority(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return fmt::format("{}{}{}:{}", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

// The status of a proxy's answer head ("HTTP/1.1 200 Connection established"), 0 if malformed.
unsigned status_of(std::string_view head) {
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return 0;
    unsigned status = 0;
    for (char c : head.substr(9, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    return status;
}

std::string_view body_of(const Request& request, const std::string& encoded) {
    if (const auto* body = std::get_if<Body>(&request.body)) return body->bytes;
    return encoded;
}

}  // namespace

std::expected<std::shared_ptr<Exchange>, HttpError> Exchange::create(
    std::shared_ptr<const ClientCore> core, Request request, asio::any_io_executor executor,
    std::stop_token stop) {
    if (auto valid = validate(request); !valid) return std::unexpected(valid.error());
    auto url = inspect_url(request.url);  // validate() accepted it
    if (stop.stop_requested()) {
        return std::unexpected(
            HttpError{HttpErrorKind::Cancelled, "request cancelled: " + url->redacted});
    }
    auto exchange = std::make_shared<Exchange>(Private{}, std::move(core), std::move(request),
                                               std::move(*url), std::move(executor));
    if (const auto* form = std::get_if<MultipartForm>(&exchange->request_.body)) {
        exchange->boundary_ = random_boundary();
        if (exchange->boundary_.empty()) {
            return std::unexpected(
                HttpError{HttpErrorKind::InvalidRequest, "builder error: no random boundary"});
        }
        exchange->body_ = encode_multipart(*form, exchange->boundary_);
    }
    if (stop.stop_possible()) {
        exchange->on_stop_.emplace(std::move(stop), StopRelay{exchange, exchange->executor_});
    }
    return exchange;
}

Exchange::Exchange(Private, std::shared_ptr<const ClientCore> core, Request request, UrlParts url,
                   asio::any_io_executor executor)
    : core_(std::move(core)),
      request_(std::move(request)),
      url_(std::move(url)),
      origin_(url_),
      executor_(std::move(executor)),
      deadline_(std::chrono::steady_clock::now() + core_->options.total_timeout),
      deadline_timer_(executor_) {}

Exchange::~Exchange() {
    // First, so that no stop is relayed from here on.
    on_stop_.reset();
}

void Exchange::StopRelay::operator()() const {
    // Runs on the thread that requested the stop: the exchange is touched only on its executor.
    asio::post(executor, [weak = exchange] {
        if (auto self = weak.lock()) self->interrupt(true);
    });
}

void Exchange::arm_deadline() {
    if (std::chrono::steady_clock::now() >= deadline_) {
        timed_out_ = true;
        return;
    }
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait(
        asio::bind_executor(executor_, [weak = weak_from_this()](const error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->interrupt(false);
        }));
}

void Exchange::disarm_deadline() {
    deadline_timer_.cancel();
}

void Exchange::interrupt(bool by_stop) {
    (by_stop ? stopped_ : timed_out_) = true;
    if (connection_) connection_->cancel();
    if (resolver_) resolver_->cancel();
}

HttpError Exchange::failure(Phase phase, HttpErrorKind kind, std::string_view detail) const {
    const std::string_view what =
        phase == Phase::Sending ? "error sending request to" : "error reading response body from";
    return {kind, fmt::format("{} {}: {}", what, url_.redacted, detail)};
}

bool Exchange::interrupted(const error_code& ec) const {
    return timed_out_ || stopped_ || ec == asio::error::operation_aborted;
}

HttpError Exchange::failure(Phase phase, const error_code& ec) const {
    if (timed_out_) {
        return failure(phase, HttpErrorKind::Timeout,
                       fmt::format("Operation timed out after {} milliseconds",
                                   core_->options.total_timeout.count()));
    }
    if (interrupted(ec)) return {HttpErrorKind::Cancelled, "request cancelled: " + url_.redacted};
    if (ec == asio::error::eof) {
        return failure(phase, HttpErrorKind::Transfer, "connection closed by the server");
    }
    return failure(phase, HttpErrorKind::Transfer, ec.message());
}

asio::awaitable<std::expected<void, HttpError>> Exchange::open() {
    arm_deadline();
    auto opened = co_await send_until_final_head();
    disarm_deadline();
    if (!opened) co_return opened;
    // Nothing is sent again from here: a held stream keeps no copy of its request body.
    request_.body = std::monostate{};
    std::string().swap(body_);
    if (parser_.complete()) {
        release_connection();
        ended_ = true;
    }
    co_return opened;
}

asio::awaitable<std::expected<void, HttpError>> Exchange::send_until_final_head() {
    for (int redirects = 0;; ++redirects) {
        auto sent = co_await send();
        if (!sent) co_return sent;
        auto head = co_await read_head();
        if (!head) co_return head;
        const bool redirect = status_ >= 300 && status_ < 400 && status_ != 304;
        const auto location = headers_.find("Location");
        if (!redirect || !location) co_return head;
        if (redirects == kMaxRedirects) {
            co_return std::unexpected(
                failure(Phase::Sending, HttpErrorKind::Redirect,
                        fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
        }
        const std::string target(*location);
        // The redirect's own body is read and dropped, so that its connection can serve again.
        auto rest = co_await parse_until([this] { return parser_.complete(); }, pending_);
        pending_.clear();
        if (!rest) co_return rest;
        release_connection();
        auto followed = follow_redirect(target);
        if (!followed) co_return followed;
    }
}

std::expected<void, HttpError> Exchange::follow_redirect(std::string_view location) {
    auto next = resolve_redirect(url_, location);
    if (!next) {
        return std::unexpected(
            failure(Phase::Sending, HttpErrorKind::Redirect, "invalid redirect location"));
    }
    const bool known = next->scheme == "http" || next->scheme == "https";
    if (!known || (url_.scheme == "https" && next->scheme != "https")) {
        return std::unexpected(failure(Phase::Sending, HttpErrorKind::Redirect,
                                       "redirect to a refused scheme: " + next->scheme));
    }
    // As browsers and curl do: 303 turns any request into a GET, 301 and 302 turn a POST into one.
    const bool to_get =
        request_.method != Method::Get && (status_ == 303 || status_ == 301 || status_ == 302);
    if (to_get) {
        request_.method = Method::Get;
        request_.body = std::monostate{};
        body_.clear();
        boundary_.clear();
        std::erase_if(request_.headers,
                      [](const Header& h) { return header_name_equals(h.name, "Content-Type"); });
    }
    url_ = std::move(*next);
    headers_ = {};
    return {};
}

void Exchange::release_connection() {
    if (connection_ && parser_.complete() && parser_.keep_alive() &&
        connection_->buffered().empty() && !timed_out_ && !stopped_) {
        core_->pool->give_back(std::move(connection_),
                               asio::query(executor_, asio::execution::context));
    }
    connection_.reset();
}

asio::awaitable<std::expected<void, HttpError>> Exchange::send() {
    parser_ = ResponseParser();
    const ProxyChoice* proxy = core_->proxy_for(url_.scheme, url_.host);
    if (proxy != nullptr && !*proxy) {
        co_return std::unexpected(failure(Phase::Sending, HttpErrorKind::Connect, proxy->error()));
    }
    const bool absolute_form = proxy != nullptr && url_.scheme == "http";
    const std::string route_key = absolute_form
                                      ? "proxy " + (*proxy)->redacted
                                      : url_.scheme + "://" + authority(url_.host, url_.port);

    std::string_view body = body_of(request_, body_);
    HeadOptions options;
    options.absolute_form = absolute_form;
    options.send_authorization = same_origin(url_, origin_);
    if (absolute_form) options.proxy_authorization = (*proxy)->authorization;
    options.multipart_boundary = boundary_;
    options.body_size = body.size();
    std::string head = encode_request_head(request_, url_, options);
    if (body.size() <= kInlineBodyLimit) {
        head += body;
        body = {};
    }

    for (;;) {
        bool reused = false;
        if (!connection_) {
            connection_ =
                core_->pool->take(route_key, asio::query(executor_, asio::execution::context));
            reused = connection_ != nullptr;
        }
        if (!reused) {
            auto connected = co_await connect(route_key, proxy, absolute_form);
            if (!connected) co_return std::unexpected(std::move(connected.error()));
        }
        const auto [ec, written] = co_await connection_->write(head, body);
        if (!ec) co_return std::expected<void, HttpError>();
        // A pooled connection the server closed before any byte of the request went out: the
        // request was not seen, so it goes out once more on a new connection.
        const bool unseen = reused && written == 0 && !interrupted(ec);
        connection_.reset();
        if (!unseen) co_return std::unexpected(failure(Phase::Sending, ec));
    }
}

asio::awaitable<std::expected<void, HttpError>> Exchange::connect(const std::string& route_key,
                                                                  const ProxyChoice* proxy,
                                                                  bool absolute_form) {
    connection_ = std::make_unique<Connection>(executor_, route_key);
    const bool via_proxy = proxy != nullptr;
    const std::string& host = via_proxy ? (*proxy)->host : url_.host;
    const std::uint16_t port = via_proxy ? (*proxy)->port : url_.port;

    std::vector<tcp::endpoint> endpoints;
    error_code not_literal;
    const auto address = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        endpoints.emplace_back(address, port);
    } else {
        resolver_.emplace(executor_);
        auto [ec, results] =
            co_await resolver_->async_resolve(host, std::to_string(port), kAsTuple);
        resolver_.reset();
        if (ec && interrupted(ec)) co_return std::unexpected(failure(Phase::Sending, ec));
        if (ec) {
            co_return std::unexpected(failure(
                Phase::Sending, HttpErrorKind::Connect,
                fmt::format("Could not resolve {}: {}", via_proxy ? "proxy" : "host", host)));
        }
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    error_code connected = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
        connected = co_await connection_->connect(endpoint);
        if (!connected || interrupted(connected)) break;
    }
    if (connected && interrupted(connected)) {
        co_return std::unexpected(failure(Phase::Sending, connected));
    }
    if (connected) {
        co_return std::unexpected(
            failure(Phase::Sending, HttpErrorKind::Connect,
                    fmt::format("Failed to connect to {} port {}: Couldn't connect to server ({})",
                                host, port, connected.message())));
    }

    if (via_proxy && !absolute_form) {
        auto tunnel = co_await open_tunnel(**proxy);
        if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    }
    if (url_.scheme == "https") {
        std::string detail;
        const error_code ec = co_await connection_->start_tls(core_->tls.get(), url_.host, detail);
        if (ec && interrupted(ec)) co_return std::unexpected(failure(Phase::Sending, ec));
        if (ec) co_return std::unexpected(failure(Phase::Sending, HttpErrorKind::Tls, detail));
    }
    co_return std::expected<void, HttpError>();
}

asio::awaitable<std::expected<void, HttpError>> Exchange::open_tunnel(const ProxyEndpoint& proxy) {
    const std::string target = authority(url_.host, url_.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (!proxy.authorization.empty()) {
        request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    }
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    const auto written = co_await connection_->write(request);
    if (written.ec) co_return std::unexpected(failure(Phase::Sending, written.ec));

    std::size_t end = std::string_view::npos;
    while ((end = connection_->buffered().find("\r\n\r\n")) == std::string_view::npos) {
        if (connection_->buffered().size() > kTunnelAnswerLimit) {
            co_return std::unexpected(failure(Phase::Sending, HttpErrorKind::Connect,
                                              "the proxy's answer to CONNECT is too large"));
        }
        const error_code ec = co_await connection_->read_more();
        if (ec) {
            if (interrupted(ec)) co_return std::unexpected(failure(Phase::Sending, ec));
            co_return std::unexpected(failure(Phase::Sending, HttpErrorKind::Connect,
                                              "the proxy closed the connection during CONNECT"));
        }
    }
    const unsigned status = status_of(connection_->buffered());
    connection_->consume(end + 4);
    if (status < 200 || status > 299) {
        co_return std::unexpected(
            failure(Phase::Sending, HttpErrorKind::Connect,
                    fmt::format("CONNECT tunnel failed, response {}", status)));
    }
    co_return std::expected<void, HttpError>();
}

asio::awaitable<std::expected<void, HttpError>> Exchange::read_head() {
    auto parsed = co_await parse_until([this] { return parser_.head_complete(); }, pending_);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    status_ = parser_.status();
    headers_ = parser_.take_headers();
    co_return std::expected<void, HttpError>();
}

template <class Done>
asio::awaitable<std::expected<void, HttpError>> Exchange::parse_until(Done done,
                                                                      std::string& body) {
    for (;;) {
        if (done()) co_return std::expected<void, HttpError>();
        const Phase phase = parser_.head_complete() ? Phase::Reading : Phase::Sending;
        const std::string_view buffered = connection_->buffered();
        if (!buffered.empty()) {
            auto consumed = parser_.feed(buffered, body);
            if (!consumed) {
                co_return std::unexpected(
                    failure(phase, HttpErrorKind::Transfer, "invalid answer: " + consumed.error()));
            }
            connection_->consume(*consumed);
            if (*consumed > 0) continue;
        }
        if (timed_out_ || stopped_) {
            co_return std::unexpected(failure(phase, asio::error::operation_aborted));
        }
        // A slow consumer is held to the client's limit on what a stream keeps buffered.
        const std::size_t limit = core_->options.stream_buffer_limit;
        const std::size_t held = pending_.size() + connection_->buffered().size();
        const error_code ec = co_await connection_->read_more(limit > held ? limit - held : 1);
        if (ec == asio::error::eof) {
            auto ended = parser_.finish_at_eof();
            if (!ended)
                co_return std::unexpected(failure(phase, HttpErrorKind::Transfer, ended.error()));
            co_return std::expected<void, HttpError>();
        }
        if (ec) co_return std::unexpected(failure(phase, ec));
    }
}

asio::awaitable<Exchange::Block> Exchange::next_block() {
    if (!pending_.empty()) {
        std::string block = std::move(pending_);
        pending_.clear();
        co_return block;
    }
    if (failed_) co_return std::unexpected(*failed_);
    if (ended_) co_return std::nullopt;
    arm_deadline();
    auto parsed =
        co_await parse_until([this] { return !pending_.empty() || parser_.complete(); }, pending_);
    disarm_deadline();
    if (!parsed) {
        failed_ = parsed.error();
        connection_.reset();
        co_return std::unexpected(std::move(parsed.error()));
    }
    if (parser_.complete()) {
        release_connection();
        ended_ = true;
    }
    if (pending_.empty()) co_return std::nullopt;
    std::string block = std::move(pending_);
    pending_.clear();
    co_return block;
}

asio::awaitable<std::expected<std::string, HttpError>> Exchange::read_to_end() {
    std::string body = std::move(pending_);
    pending_.clear();
    if (failed_) co_return std::unexpected(*failed_);
    if (ended_) co_return body;
    arm_deadline();
    auto parsed = co_await parse_until([this] { return parser_.complete(); }, body);
    disarm_deadline();
    if (!parsed) {
        failed_ = parsed.error();
        connection_.reset();
        co_return std::unexpected(std::move(parsed.error()));
    }
    release_connection();
    ended_ = true;
    co_return body;
}

std::size_t Exchange::buffered_bytes() const {
    return pending_.size() + (connection_ ? connection_->buffered().size() : 0);
}

}  // namespace trevalo::upstream::detail

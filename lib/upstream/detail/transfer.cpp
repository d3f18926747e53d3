/*
 * Carries one HTTP request through its redirects to a final answer and then hands out the body.
 * create() validates the request, open() runs one exchange per hop, and next_block() and
 * read_to_end() read the body through read_body(). The deadline timer and the caller's stop both
 * lead to interrupt(), which sets a flag and cancels the dialer and the exchange. describe() later
 * uses the flag to tell a timeout from a cancellation. The deadline is fixed at construction and
 * the timer is armed again for steps that wait, so time between reads counts too.
 */
#include "upstream/detail/transfer.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "check/expects.hpp"
#include "text/ascii.hpp"
#include "upstream/detail/client_core.hpp"
#include "upstream/detail/request_encoder.hpp"
#include "upstream/detail/running_here.hpp"
#include "upstream/detail/validate.hpp"

namespace trevalo::upstream::detail {
namespace {

// Ten redirects are followed and an eleventh fails the request, so at most eleven exchanges run.
constexpr int kMaxRedirects = 10;
// Bodies up to this size go out in the same write as the head.
constexpr std::size_t kInlineBodyLimit = 16 * 1024;

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The view points into `request` or `encoded` and ends when that string changes. Without a plain
// or multipart body it is the empty `encoded`.
std::string_view body_of(const Request& request, const std::string& encoded) {
    if (const auto* body = std::get_if<Body>(&request.body)) return body->bytes;
    return encoded;
}

}  // namespace

std::expected<std::shared_ptr<Transfer>, HttpError> Transfer::create(
    std::shared_ptr<const ClientCore> core, Request request, asio::any_io_executor executor,
    std::stop_token stop) {
    auto url = validate_and_parse(request);
    if (!url) return std::unexpected(std::move(url.error()));
    if (stop.stop_requested()) {
        return std::unexpected(
            HttpError{HttpErrorKind::Cancelled, "request cancelled: " + (*url)->redacted});
    }
    auto transfer = std::make_shared<Transfer>(Private{}, std::move(core), std::move(request),
                                               std::move(*url), std::move(executor));
    // Encoded once, so a redirect that keeps the method sends the same bytes and boundary again.
    if (const auto* form = std::get_if<MultipartForm>(&transfer->request_.body)) {
        transfer->boundary_ = random_boundary();
        if (transfer->boundary_.empty()) {
            return std::unexpected(
                HttpError{HttpErrorKind::InvalidRequest, "builder error: no random boundary"});
        }
        transfer->body_ = encode_multipart(*form, transfer->boundary_);
    }
    // Needs the finished shared_ptr for the relay's weak pointer. If the stop was requested since
    // the check above, emplace runs the relay right here, which does no more than post.
    if (stop.stop_possible()) {
        transfer->on_stop_.emplace(std::move(stop), StopRelay{transfer, transfer->executor_});
    }
    return transfer;
}

// The members are initialised in the order of their declaration: the deadline reads core_, and the
// timer and the dialer use executor_, because the parameters have been moved from by then.
Transfer::Transfer(Private, std::shared_ptr<const ClientCore> core, Request request,
                   SharedUrlParts url, asio::any_io_executor executor)
    : core_(std::move(core)),
      request_(std::move(request)),
      url_(std::move(url)),
      executor_(std::move(executor)),
      deadline_(std::chrono::steady_clock::now() + core_->options.total_timeout),
      deadline_timer_(executor_),
      dialer_(executor_, core_->tls.get()) {}

// Destroying the stop callback waits for a relay still running on another thread. One already
// posted finds its weak pointer expired and does nothing.
Transfer::~Transfer() {
    // First, so that no stop is relayed from here on.
    on_stop_.reset();
}

void Transfer::StopRelay::operator()() const {
    // Runs on the thread that requested the stop: the transfer is touched only on its executor.
    asio::post(executor, [weak = transfer] {
        if (auto self = weak.lock()) self->interrupt(true);
    });
}

void Transfer::arm_deadline() {
    // Once the deadline has passed, the step is interrupted before it starts. With a limit of 30
    // seconds, a body read that begins 29 seconds after creation has 1 second left.
    if (std::chrono::steady_clock::now() >= deadline_) {
        interrupt(false);
        return;
    }
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait(
        asio::bind_executor(executor_, [weak = weak_from_this()](const error_code& ec) {
            // disarm_deadline() and a new expiry end the wait with an error, which is no timeout.
            if (ec) return;
            if (auto self = weak.lock()) self->interrupt(false);
        }));
}

void Transfer::disarm_deadline() {
    deadline_timer_.cancel();
}

// The flag stays set for good: exchange_once() starts no further hop and release_connection()
// returns nothing to the pool. It is set before the cancels so that the steps they wake can see
// it.
void Transfer::interrupt(bool by_stop) {
    (by_stop ? stopped_ : timed_out_) = true;
    dialer_.cancel();
    if (exchange_) exchange_->cancel();
}

HttpError Transfer::describe(const StepFailure& failure) const {
    const std::string_view what =
        failure.reading_body ? "error reading response body from" : "error sending request to";
    // A step that failed for a reason of its own keeps its kind, even if a flag is set. For a
    // cancelled step the timeout wins over the stop; with neither, the awaiting coroutine was
    // cancelled.
    if (failure.kind != HttpErrorKind::Cancelled) {
        return {failure.kind, fmt::format("{} {}: {}", what, url_->redacted, failure.detail)};
    }
    if (timed_out_) {
        return {HttpErrorKind::Timeout,
                fmt::format("{} {}: Operation timed out after {} milliseconds", what,
                            url_->redacted, core_->options.total_timeout.count())};
    }
    return {HttpErrorKind::Cancelled, "request cancelled: " + url_->redacted};
}

asio::awaitable<std::expected<void, HttpError>> Transfer::open() {
    TREVALO_EXPECTS(running_on(executor_), "a request opened off the executor that made it");
    const auto turn = steps_.take("a request opened while another of its steps was under way");
    arm_deadline();
    // The exchanges, one a redirect, awaited here rather than in a coroutine of their own.
    std::expected<void, HttpError> opened;
    for (int redirects = 0;; ++redirects) {
        opened = co_await exchange_once();
        if (!opened) break;
        status_ = exchange_->status();
        // 304 answers a conditional request and leads nowhere else. It is handed out as the final
        // answer, as is a 3xx without a Location.
        const bool redirect = status_ >= 300 && status_ < 400 && status_ != 304;
        const auto location = exchange_->headers().find("Location");
        if (!redirect || !location) {
            headers_ = exchange_->take_headers();
            break;
        }
        if (redirects == kMaxRedirects) {
            opened = std::unexpected(
                describe({HttpErrorKind::Redirect,
                          fmt::format("Maximum ({}) redirects followed", kMaxRedirects)}));
            break;
        }
        // Copied, so that the target does not depend on the exchange's headers while the body is
        // read and the connection released.
        const std::string target(*location);
        // The redirect's own body is read and dropped, so that its connection can serve again.
        auto rest = co_await exchange_->read_to_end();
        if (!rest) {
            opened = std::unexpected(describe(rest.error()));
            break;
        }
        // Has to come before the next exchange_once(), which destroys this exchange when it
        // emplaces its own.
        release_connection();
        opened = follow_redirect(target);
        if (!opened) break;
    }
    disarm_deadline();
    if (!opened) co_return opened;
    // Nothing is sent again from here: a held stream keeps no copy of its request body.
    request_.body = std::monostate{};
    std::string().swap(body_);
    // An answer without a body can be complete as soon as its head is in.
    if (exchange_->complete()) release_connection();
    co_return opened;
}

asio::awaitable<std::expected<void, HttpError>> Transfer::exchange_once() {
    // interrupt() cancels what is running at that moment. This check catches one that came before
    // the hop began, such as from arm_deadline() in open().
    if (timed_out_ || stopped_) co_return std::unexpected(describe(StepFailure::cancelled()));
    auto route = core_->route_for(*url_);
    if (!route) co_return std::unexpected(describe({HttpErrorKind::Connect, route.error()}));

    std::string_view body = body_of(request_, body_);
    HeadOptions options;
    // A plain request through a proxy names the whole URL, so that the proxy knows where to send
    // it, and carries the proxy's authorization. With TLS neither goes into this head.
    options.absolute_form = route->proxy != nullptr && !route->tls;
    // Compared with the first URL rather than the previous one: on a path from a to b and back to
    // a, the header goes to a both times and not to b.
    options.send_authorization = !origin_ || same_origin(*url_, *origin_);
    if (options.absolute_form) options.proxy_authorization = route->proxy->authorization;
    options.multipart_boundary = boundary_;
    options.body_size = body.size();
    // A body of 16384 bytes joins the head, one of 16385 is passed separately. The view is emptied
    // after the join, or the body would go out twice.
    const bool inline_body = body.size() <= kInlineBodyLimit;
    if (inline_body) options.room_after = body.size();
    std::string head = encode_request_head(request_, *url_, options);
    if (inline_body) {
        head += body;
        body = {};
    }

    exchange_.emplace(executor_, core_->options.stream_buffer_limit);
    auto opened = co_await exchange_->open(*route, *core_->pool, dialer_, head, body);
    if (!opened) co_return std::unexpected(describe(opened.error()));
    co_return std::expected<void, HttpError>();
}

std::expected<void, HttpError> Transfer::follow_redirect(std::string_view location) {
    auto next = resolve_redirect(*url_, location);
    if (!next) {
        return std::unexpected(describe({HttpErrorKind::Redirect, "invalid redirect location"}));
    }
    const bool known = next->scheme == "http" || next->scheme == "https";
    // A redirect may go from http to https but not back.
    if (!known || (url_->scheme == "https" && next->scheme != "https")) {
        return std::unexpected(
            describe({HttpErrorKind::Redirect, "redirect to a refused scheme: " + next->scheme}));
    }
    // As browsers and curl do: 303 turns any request into a GET, 301 and 302 turn a POST into one.
    const bool to_get =
        request_.method != Method::Get && (status_ == 303 || status_ == 301 || status_ == 302);
    // The body, its encoded form, its boundary and the Content-Type go together. A 307 or 308
    // keeps them along with the method, so the body is sent again.
    if (to_get) {
        request_.method = Method::Get;
        request_.body = std::monostate{};
        body_.clear();
        boundary_.clear();
        std::erase_if(request_.headers,
                      [](const Header& h) { return text::iequals(h.name, "Content-Type"); });
    }
    // Only the first redirect fills origin_. The move leaves url_ null until the next line, so
    // nothing that reads url_, such as describe(), may come between them.
    if (!origin_) origin_ = std::move(url_);
    url_ = std::make_shared<const UrlParts>(std::move(*next));
    return {};
}

void Transfer::release_connection() {
    auto connection = exchange_->take_reusable_connection();
    // A connection not given back is closed when the local pointer goes. After a timeout or stop
    // that applies even to one the exchange calls reusable.
    if (connection && !timed_out_ && !stopped_) core_->pool->give_back(std::move(connection));
}

// An Asio awaitable starts when it is awaited, so `read` touches nothing until the checks have
// passed and the deadline is armed. A read served from bytes already received leaves the timer
// alone.
template <class T>
asio::awaitable<std::expected<T, HttpError>> Transfer::read_body(
    asio::awaitable<std::expected<T, StepFailure>> read, bool waits) {
    TREVALO_EXPECTS(running_on(executor_), "a response body read off the executor that opened it");
    const auto turn = steps_.take("a response body read while another read of it was under way");
    if (waits) arm_deadline();
    auto result = co_await std::move(read);
    if (waits) disarm_deadline();
    if (exchange_->complete()) release_connection();
    if (!result) co_return std::unexpected(describe(result.error()));
    co_return std::move(*result);
}

// Not coroutines: each hands back the coroutine of read_body, which makes the checks, so that a
// read of the body costs no frame of its own.
asio::awaitable<Transfer::Block> Transfer::next_block() {
    // Asked before the read is created, since it decides whether the deadline applies to it.
    const bool waits = exchange_->must_read();
    return read_body(exchange_->next_block(), waits);
}

asio::awaitable<std::expected<std::string, HttpError>> Transfer::read_to_end() {
    const bool waits = !exchange_->complete();
    return read_body(exchange_->read_to_end(), waits);
}

}  // namespace trevalo::upstream::detail

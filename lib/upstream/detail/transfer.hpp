#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "check/one_at_a_time.hpp"
#include "upstream/detail/dialer.hpp"
#include "upstream/detail/exchange.hpp"
#include "upstream/detail/step_failure.hpp"
#include "upstream/detail/url.hpp"
#include "upstream/http_error.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"

namespace trevalo::upstream::detail {

struct ClientCore;

// One request of an HttpClient from its first byte to the end of its answer, on the executor of
// the coroutine that started it (all its operations must come from there, one at a time): an
// exchange per hop of its redirects, the client's total time limit over all of them and the body,
// and the caller's stop, which end the request at once, as does cancelling the awaiting
// coroutine. A connection whose answer ended cleanly goes back to the client's pool; any other is
// closed.
class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    using Block = std::expected<std::optional<std::string>, HttpError>;

    // Checks the request; nothing is sent yet.
    static std::expected<std::shared_ptr<Transfer>, HttpError> create(
        std::shared_ptr<const ClientCore> core, Request request, asio::any_io_executor executor,
        std::stop_token stop = {});

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Sends the request and follows redirects until the final answer's head is in.
    asio::awaitable<std::expected<void, HttpError>> open();

    std::uint16_t status() const { return status_; }
    Headers take_headers() { return std::move(headers_); }

    // The next piece of the body as it arrived, nullopt at its end.
    asio::awaitable<Block> next_block();
    // The rest of the body.
    asio::awaitable<std::expected<std::string, HttpError>> read_to_end();

    // Bytes received and not yet handed out.
    std::size_t buffered_bytes() const { return exchange_ ? exchange_->buffered_bytes() : 0; }

  private:
    struct Private {};

  public:
    // For make_shared in create(), the only code that can name Private.
    Transfer(Private, std::shared_ptr<const ClientCore> core, Request request, SharedUrlParts url,
             asio::any_io_executor executor);

  private:
    // One hop: a new exchange for url_, sent, with its answer's head read.
    asio::awaitable<std::expected<void, HttpError>> exchange_once();
    std::expected<void, HttpError> follow_redirect(std::string_view location);
    // Hands a connection whose answer ended cleanly back to the pool; closes any other.
    void release_connection();
    // Runs a read of the body, one at a time and on the transfer's executor, under the time
    // limit when it `waits` for the connection.
    template <class T>
    asio::awaitable<std::expected<T, HttpError>> read_body(
        asio::awaitable<std::expected<T, StepFailure>> read, bool waits);

    // The deadline and the stop act through these, on the transfer's executor.
    void arm_deadline();
    void disarm_deadline();
    void interrupt(bool by_stop);

    // The error of the request for a failed step, with the URL of the hop it failed on.
    HttpError describe(const StepFailure& failure) const;

    const std::shared_ptr<const ClientCore> core_;
    Request request_;
    SharedUrlParts url_;  // never null
    // The first request's URL, kept once a redirect replaces url_: only its origin gets the
    // Authorization header. Null while url_ is still that URL.
    SharedUrlParts origin_;
    std::string body_;      // the encoded multipart body
    std::string boundary_;  // its boundary
    asio::any_io_executor executor_;
    const std::chrono::steady_clock::time_point deadline_;
    asio::steady_timer deadline_timer_;

    struct StopRelay {
        std::weak_ptr<Transfer> transfer;
        asio::any_io_executor executor;
        void operator()() const;
    };
    std::optional<std::stop_callback<StopRelay>> on_stop_;

    Dialer dialer_;
    std::optional<Exchange> exchange_;               // the hop under way, then the final answer's
    [[no_unique_address]] check::OneAtATime steps_;  // open() and the reads of the body
    std::uint16_t status_ = 0;
    Headers headers_;
    bool timed_out_ = false;
    bool stopped_ = false;
};

}  // namespace trevalo::upstream::detail

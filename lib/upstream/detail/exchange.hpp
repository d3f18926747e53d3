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

#include "upstream/detail/client_core.hpp"
#include "upstream/detail/connection.hpp"
#include "upstream/detail/response_parser.hpp"
#include "upstream/detail/url.hpp"
#include "upstream/http_error.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"

namespace trevalo::upstream::detail {

struct ClientCore;

// One request from its first byte to the end of its answer, on the executor of the coroutine
// that started it (all its operations must come from there, one at a time). It follows
// redirects, keeps the client's total time limit, and ends at once when the caller's stop token
// fires or the awaiting coroutine is cancelled. A connection whose answer ended cleanly goes back
// to the client's pool; any other is closed when the exchange ends.
class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    using Block = std::expected<std::optional<std::string>, HttpError>;

    // Checks the request; nothing is sent yet.
    static std::expected<std::shared_ptr<Exchange>, HttpError> create(
        std::shared_ptr<const ClientCore> core, Request request, asio::any_io_executor executor,
        std::stop_token stop = {});

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();

    // Sends the request and follows redirects until the final answer's head is in.
    asio::awaitable<std::expected<void, HttpError>> open();

    std::uint16_t status() const { return status_; }
    Headers take_headers() { return std::move(headers_); }

    // The next piece of the body as it arrived, nullopt at its end.
    asio::awaitable<Block> next_block();
    // The rest of the body.
    asio::awaitable<std::expected<std::string, HttpError>> read_to_end();

    // Bytes received and not yet handed out.
    std::size_t buffered_bytes() const;

  private:
    struct Private {};

  public:
    // For make_shared in create(), the only code that can name Private.
    Exchange(Private, std::shared_ptr<const ClientCore> core, Request request, UrlParts url,
             asio::any_io_executor executor);

  private:
    enum class Phase { Sending, Reading };

    asio::awaitable<std::expected<void, HttpError>> send_until_final_head();
    asio::awaitable<std::expected<void, HttpError>> send();
    // Opens connection_ for `route_key`: through the proxy when there is one (a CONNECT tunnel
    // for https), then TLS for https.
    asio::awaitable<std::expected<void, HttpError>> connect(const std::string& route_key,
                                                            const ProxyChoice* proxy,
                                                            bool absolute_form);
    asio::awaitable<std::expected<void, HttpError>> open_tunnel(const ProxyEndpoint& proxy);
    asio::awaitable<std::expected<void, HttpError>> read_head();
    // Parses what is buffered and reads more until `done()` says so; body bytes go to `body`.
    template <class Done>
    asio::awaitable<std::expected<void, HttpError>> parse_until(Done done, std::string& body);
    std::expected<void, HttpError> follow_redirect(std::string_view location);
    // Hands a connection whose answer ended cleanly back to the pool; closes any other.
    void release_connection();

    // The deadline and the stop act through these, on the exchange's executor.
    void arm_deadline();
    void disarm_deadline();
    void interrupt(bool by_stop);

    // The time limit ran out, a stop came, or the awaiting coroutine was cancelled.
    bool interrupted(const error_code& ec) const;
    HttpError failure(Phase phase, HttpErrorKind kind, std::string_view detail) const;
    HttpError failure(Phase phase, const error_code& ec) const;

    const std::shared_ptr<const ClientCore> core_;
    Request request_;
    UrlParts url_;
    const UrlParts origin_;  // of the first request: only it gets the Authorization header
    std::string body_;       // the encoded multipart body
    std::string boundary_;   // its boundary
    asio::any_io_executor executor_;
    const std::chrono::steady_clock::time_point deadline_;
    asio::steady_timer deadline_timer_;

    struct StopRelay {
        std::weak_ptr<Exchange> exchange;
        asio::any_io_executor executor;
        void operator()() const;
    };
    std::optional<std::stop_callback<StopRelay>> on_stop_;

    std::unique_ptr<Connection> connection_;
    std::optional<tcp::resolver> resolver_;
    ResponseParser parser_;
    std::uint16_t status_ = 0;
    Headers headers_;
    std::string pending_;  // body bytes parsed and not yet handed out
    bool timed_out_ = false;
    bool stopped_ = false;
    bool ended_ = false;               // the whole answer was read
    std::optional<HttpError> failed_;  // how reading the body ended, if it failed
};

}  // namespace trevalo::upstream::detail

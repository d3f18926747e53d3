#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>

#include "upstream/http_error.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"
#include "upstream/streaming_response.hpp"
#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream {

namespace detail {
struct ClientCore;
}

struct ClientOptions {
    // What upstream certificates are verified against; required (see TrustedRoots).
    TrustedRoots trusted_roots;
    // Limit of one request from its start until its body has been read to the end; it also ends a
    // streamed body still open by then. There is no separate connect or read limit.
    std::chrono::milliseconds total_timeout = std::chrono::seconds(300);
    // A pooled connection idle for longer is closed instead of reused.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
    // Bytes of a streamed body held for a slow consumer: the body is read from the connection
    // only as the consumer asks for it, so the server waits while the consumer does.
    std::size_t stream_buffer_limit = 64 * 1024;
};

// The HTTP client of one provider instance. Copies are handles on one client and share its
// connection pool; two clients made by `create` never share a connection. Settings: HTTP/1.1 only
// (ALPN offers only "http/1.1"), TLS 1.2 and 1.3 verified against the options' trusted roots alone
// with the host name checked, redirects followed up to 10 (never from https to http, and
// Authorization only to the same origin), "Accept: */*" unless the request sets Accept, no
// compression, TCP keep-alive 15 s / 15 s / 3 probes, TCP user time-out 30 s, idle connections
// closed after 90 s, proxies from the environment as read by `create` (see ProxySettings; https
// goes through a CONNECT tunnel, plain http to the proxy in absolute form). Every socket is
// close-on-exec.
//
// A request runs on the executor of the coroutine that awaits it, which does all its I/O: there
// is no thread of the client's own. Any number of requests may run at once on any threads. A
// cancelled await (asio cancellation) abandons its request and closes its connection.
class HttpClient {
  public:
    static std::expected<HttpClient, HttpError> create(ClientOptions options);

    // Sends `request` and reads the whole answer. A non-2xx status is an answer, not an error.
    boost::asio::awaitable<std::expected<Response, HttpError>> perform(Request request) const;

    // Sends `request` and completes once the final answer's status and headers have arrived. The
    // body is then read through the StreamingResponse, on the same executor. A stop requested on
    // `stop`, from any thread and at any time, ends the request at once: the open completes with
    // a cancellation error, or else the body's read under way (or the next one) does, and the
    // connection is closed.
    boost::asio::awaitable<std::expected<StreamingResponse, HttpError>> open_stream(
        Request request, std::stop_token stop = {}) const;

  private:
    explicit HttpClient(std::shared_ptr<const detail::ClientCore> core) : core_(std::move(core)) {}

    std::shared_ptr<const detail::ClientCore> core_;
};

}  // namespace trevalo::upstream

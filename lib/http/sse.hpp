#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

// Silence after which the stream sends a keep-alive comment.
inline constexpr std::chrono::steady_clock::duration kKeepAliveInterval = std::chrono::seconds(15);

// The comment line sent while the source is silent.
inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// The events of a server-sent-event stream, pulled one at a time. Only the
// end of the response cancels a pull, so a source need not survive being
// interrupted mid-way and resumed.
class EventSource {
  public:
    virtual ~EventSource() = default;

    // The data of the next event, or nothing once the stream has ended.
    virtual asio::awaitable<std::optional<std::string>> next_event() = 0;

    // The data of an event that is ready now, without waiting; nothing when none is, or once
    // the stream has ended (next_event() then reports the end). Never called while a
    // next_event() is under way.
    virtual std::optional<std::string> try_next_event() { return std::nullopt; }

    // Whether the stream ended because producing it failed; asked once next_event() has
    // returned nothing. The body of a failed stream fails too, so the client sees a broken
    // transfer rather than a complete one. A source that throws has failed as well.
    virtual bool failed() const noexcept { return false; }
};

// One event on the wire: a "data: " line per line of `data` (line feeds,
// carriage returns and CRLF all end a line), then an empty line.
std::string sse_event(std::string_view data);

// A response body that sends each event as soon as the source yields it and
// a keep-alive comment after every `keep_alive` of silence, counted from its
// creation and from each thing sent; it ends when the source ends.
std::unique_ptr<BodyStream> sse_body(
    std::unique_ptr<EventSource> source,
    std::chrono::steady_clock::duration keep_alive = kKeepAliveInterval);

// 200 with `content-type: text/event-stream`, `cache-control: no-cache` and
// the body above.
Response sse_response(std::unique_ptr<EventSource> source,
                      std::chrono::steady_clock::duration keep_alive = kKeepAliveInterval);

// sse_response, made once the source has its first event ready, has ended, or has been silent
// for `keep_alive` (when the first keep-alive comment is due), whichever comes first. The source
// is pulled from the start, but nothing has been taken from it by then: a caller that still
// holds a reference to it may see how it began (a failure before any event) and answer
// otherwise, dropping this response. Comments come at the same times as with sse_response made
// at the start.
asio::awaitable<Response> sse_response_after_first(
    std::unique_ptr<EventSource> source,
    std::chrono::steady_clock::duration keep_alive = kKeepAliveInterval);

}  // namespace trevalo::http

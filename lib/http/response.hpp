#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "http/headers.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// A response body produced while it is being sent: the connection pulls one
// piece at a time, writes it and flushes it (chunked on HTTP/1.1). Dropping
// the stream before its end abandons it: that is what happens when the
// client goes away.
class BodyStream {
  public:
    virtual ~BodyStream() = default;

    // The next piece to send, or nothing once the body has ended. An empty
    // piece is allowed and sends nothing.
    virtual asio::awaitable<std::optional<std::string>> next() = 0;

    // A piece that is ready now, without waiting, so that the writer can send what is ready
    // at once in one write (each piece still its own chunk). Nothing when none is ready; the
    // end of the body and its failure are reported by next() alone.
    virtual std::optional<std::string> try_next() { return std::nullopt; }

    // Whether the body ended because producing it failed; asked once next() has returned
    // nothing. A failed body is not terminated as complete: the connection closes instead.
    virtual bool failed() const noexcept { return false; }
};

using Body = std::variant<std::string, std::unique_ptr<BodyStream>>;

// One HTTP response. `content-length`, `transfer-encoding`, `connection` and
// `date` are the connection's business and set when the response is written.
struct Response {
    std::uint16_t status = 200;
    Headers headers;
    Body body;

    static Response empty(std::uint16_t status);
    // `content-type: text/plain; charset=utf-8`.
    static Response text(std::uint16_t status, std::string body);
    // `content-type: application/json`; `body` is JSON text already.
    static Response json(std::uint16_t status, std::string body);
    static Response stream(std::uint16_t status, std::unique_ptr<BodyStream> body);

    bool is_stream() const noexcept {
        return std::holds_alternative<std::unique_ptr<BodyStream>>(body);
    }
    // The bytes of a body that is not a stream (empty for a stream).
    const std::string& bytes() const noexcept;
};

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace trevalo::http

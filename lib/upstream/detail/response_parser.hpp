#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "upstream/response.hpp"

namespace trevalo::upstream::detail {

// Reads one HTTP/1.1 answer from a connection's bytes as they arrive, doing no I/O itself.
// Interim answers (1xx but 101) are read and dropped, so the head it shows is the final one's.
// Bodies may be framed by Content-Length, chunked or by the connection's end; 1xx, 204 and 304
// answers have none. Bodies have no size limit; the head, a chunk line and the trailers are
// limited to `header_limit` bytes each. Trailers and chunk extensions are read and dropped.
// Lines must end in CRLF: a head with a bare LF fails ("bad line ending").
//
// The same bytes give the same outcome however they are split between calls. A moved-from
// parser may only be destroyed or assigned to.
class ResponseParser {
  public:
    static constexpr std::size_t kHeaderLimit = 256 * 1024;

    ResponseParser();
    ~ResponseParser();
    ResponseParser(ResponseParser&&) noexcept;
    ResponseParser& operator=(ResponseParser&&) noexcept;

    // Reads as much of `bytes` as it can and appends the body bytes among them to `body`. Returns
    // how many bytes it used: the caller keeps the rest and passes them again, followed by more.
    // It stops at the end of the answer, leaving what follows. The error (Beast's text, such as
    // "bad chunk") when the bytes are no valid answer; every later call returns it again.
    std::expected<std::size_t, std::string> feed(std::string_view bytes, std::string& body);

    // The peer closed the connection: ends a body that runs to the connection's end, or returns
    // "partial message" when the answer is incomplete (or none began).
    std::expected<void, std::string> finish_at_eof();

    // The answer ends with its head, whatever its fields say: for the answer to a CONNECT,
    // whose bytes after the head belong to the tunnel. Called before the first feed.
    void expect_no_body();

    // The final answer's head has been read.
    bool head_complete() const;
    // The whole answer has been read.
    bool complete() const;

    // The final answer's status and fields (in the order received, names as sent), once
    // head_complete().
    std::uint16_t status() const;
    const Headers& headers() const;
    Headers take_headers();

    // Once head_complete(): the connection may carry another request after this answer (given
    // the answer is read to its end). False for HTTP/1.0 without "Connection: keep-alive", for
    // "Connection: close", for a body that runs to the connection's end and for 101.
    bool keep_alive() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace trevalo::upstream::detail

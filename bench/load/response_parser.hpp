#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace trevalo::bench {

// Reads one HTTP/1.1 response at a time from bytes as they arrive: the status line, the headers
// that frame the body (Content-Length, Transfer-Encoding: chunked, Connection), then the body.
// Body bytes are handed to the caller as they are decoded and never stored, so a large answer
// costs no copy. Only what a load generator needs: no header values kept, no trailers read.
class ResponseParser {
  public:
    // Feeds received bytes and returns how many were used; it stops at the end of a response, so
    // what is left belongs to the next one. `on_body(std::string_view)` sees the decoded body.
    template <class OnBody>
    std::expected<std::size_t, std::string> feed(std::string_view data, OnBody&& on_body);

    // The peer closed the connection: completes a body that runs until the close, or fails.
    std::expected<void, std::string> finish_at_eof();

    bool head_done() const noexcept { return state_ > State::head; }
    bool done() const noexcept { return state_ == State::done; }
    int status() const noexcept { return status_; }
    // Whether the connection may carry another request after this response.
    bool keep_alive() const noexcept { return keep_alive_; }
    std::uint64_t body_bytes() const noexcept { return body_bytes_; }

    // Ready for the next response on the same connection.
    void reset();

  private:
    enum class State {
        head,
        length,
        chunk_size,
        chunk_data,
        chunk_end,
        trailers,
        until_close,
        done
    };

    std::expected<void, std::string> parse_head();
    // Collects one CRLF-terminated line into `line_`; true once it is complete.
    bool take_line(std::string_view data, std::size_t& pos);
    std::expected<void, std::string> on_line();

    State state_ = State::head;
    std::string head_;
    std::string line_;
    int status_ = 0;
    bool keep_alive_ = true;
    std::uint64_t remaining_ = 0;
    std::uint64_t body_bytes_ = 0;
};

// Counts server-sent events in a body as it streams by: an event ends with an empty line.
class EventCounter {
  public:
    // Events completed within `data`.
    std::size_t feed(std::string_view data) noexcept;

  private:
    int newlines_ = 1;  // a body that starts with a blank line holds no event yet
};

template <class OnBody>
std::expected<std::size_t, std::string> ResponseParser::feed(std::string_view data,
                                                             OnBody&& on_body) {
    std::size_t pos = 0;
    while (pos < data.size() && state_ != State::done) {
        switch (state_) {
            case State::head: {
                // The end of the head may straddle two reads: search from just before the seam.
                const std::size_t seam = head_.size() < 3 ? 0 : head_.size() - 3;
                head_.append(data.substr(pos));
                const auto end = head_.find("\r\n\r\n", seam);
                if (end == std::string::npos) {
                    if (head_.size() > 64 * 1024) return std::unexpected("response head too large");
                    return data.size();
                }
                const std::size_t extra = head_.size() - (end + 4);
                pos = data.size() - extra;
                head_.resize(end + 4);
                if (auto ok = parse_head(); !ok) return std::unexpected(ok.error());
                break;
            }
            case State::length:
            case State::chunk_data: {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(remaining_, data.size() - pos));
                on_body(data.substr(pos, n));
                body_bytes_ += n;
                remaining_ -= n;
                pos += n;
                if (remaining_ == 0) {
                    state_ = state_ == State::length ? State::done : State::chunk_end;
                }
                break;
            }
            case State::until_close: {
                on_body(data.substr(pos));
                body_bytes_ += data.size() - pos;
                pos = data.size();
                break;
            }
            case State::chunk_size:
            case State::chunk_end:
            case State::trailers:
                if (!take_line(data, pos)) break;
                if (auto ok = on_line(); !ok) return std::unexpected(ok.error());
                break;
            case State::done:
                break;
        }
    }
    return pos;
}

}  // namespace trevalo::bench

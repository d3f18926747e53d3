#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

// The head of one part of a multipart/form-data body.
struct Part {
    Headers headers;
    std::optional<std::string> name;          // Content-Disposition `name`
    std::optional<std::string> filename;      // Content-Disposition `filename`
    std::optional<std::string> content_type;  // the part's Content-Type, as given

    // The `charset` parameter of the part's content type.
    std::optional<std::string> charset() const;
};

struct MultipartError {
    std::string message;
};

// The boundary of a `multipart/form-data` content type, when it has one.
std::optional<std::string> multipart_boundary(const Headers& headers);

// A multipart/form-data parser that is fed bytes in pieces of any size and
// hands out events; it keeps at most one part head and a delimiter's length
// of content in memory. Malformed input ends in an error event; after the
// end or an error, every further call repeats it.
class MultipartParser {
  public:
    struct NeedMore {};
    struct Data {
        std::string bytes;  // a piece of the current part's content
    };
    struct PartEnd {};
    struct End {};
    using Event = std::variant<NeedMore, Part, Data, PartEnd, End, MultipartError>;

    // Part heads longer than this are refused.
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;

    explicit MultipartParser(std::string boundary);

    void feed(std::string_view bytes);
    // No more input will come.
    void finish() noexcept { finished_ = true; }

    Event next();

  private:
    enum class State { Preamble, AfterDelimiter, Head, Content, Done, Failed };

    std::string_view pending() const noexcept { return std::string_view(buffer_).substr(pos_); }
    Event fail(std::string message);
    Event preamble();
    Event after_delimiter();
    Event head();
    Event content();

    std::string dash_boundary_;  // "--" boundary
    std::string delimiter_;      // CRLF "--" boundary
    std::string buffer_;
    std::size_t pos_ = 0;
    bool finished_ = false;
    bool skipped_preamble_ = false;
    State state_ = State::Preamble;
    std::string error_;
};

// Reads the parts of a multipart/form-data request body one after another,
// pulling the body from the connection only as far as the caller reads. The
// whole body is limited (2 MiB by default): reading past the limit fails. It
// refers to its request, which must outlive it.
class Multipart {
  public:
    // Refuses with 400 "Invalid `boundary` for `multipart/form-data` request"
    // (plain text) unless the content type is multipart/form-data with a
    // boundary.
    static std::expected<Multipart, Response> from_request(Request& request,
                                                           std::size_t limit = kBodyLimit);

    // The next part's head, skipping what is left of the current part; no
    // part once the form has ended.
    asio::awaitable<std::expected<std::optional<Part>, MultipartError>> next_part();

    // The next piece of the current part's content; nothing at its end.
    asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> read_chunk();
    // The rest of the current part's content.
    asio::awaitable<std::expected<std::string, MultipartError>> read_bytes();
    // The rest of the current part's content as text, decoded by the charset
    // of the part's content type (UTF-8 when it names none or an unknown one).
    asio::awaitable<std::expected<std::string, MultipartError>> read_text();

  private:
    Multipart(Request& request, std::string boundary, std::size_t limit)
        : request_(&request), parser_(std::move(boundary)), limit_(limit) {}

    asio::awaitable<MultipartParser::Event> next_event();

    Request* request_;
    MultipartParser parser_;
    std::size_t limit_;
    std::size_t received_ = 0;
    bool in_part_ = false;
    std::optional<MultipartError> failure_;  // sticky: the body is out of step after it
    std::optional<std::string> charset_;
};

}  // namespace trevalo::http

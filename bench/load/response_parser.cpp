/*
 * Follows an HTTP/1.x response through a state machine and counts the server-sent events in its
 * body. The head decides how the body is delimited: by a length, by chunks, by the close of the
 * connection, or not at all. Chunked bodies go round through size, data and end-of-chunk states
 * until a zero size leads to the trailers. Lines and counters are kept in members, so input may be
 * split at any byte.
 */
#include "load/response_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

namespace trevalo::bench {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An empty needle is found in any text. A substring is enough, so "gzip, chunked" matches
// "chunked".
bool icontains(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (iequals(haystack.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// Expects head_ to hold the complete head with CRLF line ends. Sets the status, whether the
// connection can be reused, and the state in which the body is read.
std::expected<void, std::string> ResponseParser::parse_head() {
    std::string_view head = head_;
    const auto first_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, first_end);
    // "HTTP/1.1 200 OK"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
        return std::unexpected("bad status line");
    }
    const bool http10 = status_line[7] == '0';
    const auto code = status_line.substr(9, 3);
    int status = 0;
    // from_chars stops at the first character that is no digit, so "20x" gives 20, which the lower
    // bound then rejects.
    if (std::from_chars(code.data(), code.data() + code.size(), status).ec != std::errc{} ||
        status < 100) {
        return std::unexpected("bad status code");
    }
    status_ = status;
    // The version gives the default, and a Connection header can change it either way: HTTP/1.0
    // with "keep-alive" stays open.
    keep_alive_ = !http10;

    std::optional<std::uint64_t> length;
    bool chunked = false;
    std::size_t pos = first_end + 2;
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        const auto line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("bad header line");
        const auto name = line.substr(0, colon);
        const auto value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length")) {
            std::uint64_t n = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc{}) {
                return std::unexpected("bad content-length");
            }
            length = n;
        } else if (iequals(name, "transfer-encoding")) {
            chunked = icontains(value, "chunked");
        } else if (iequals(name, "connection")) {
            if (icontains(value, "close")) keep_alive_ = false;
            if (icontains(value, "keep-alive")) keep_alive_ = true;
        }
    }

    // 1xx, 204 and 304 carry no body.
    if (status_ < 200 || status_ == 204 || status_ == 304) {
        // The state stays at the head, so the next bytes are collected as a new head whose status
        // replaces this one.
        if (status_ < 200) {
            // An interim answer: the real one follows.
            head_.clear();
            return {};
        }
        // Finished whatever length the head announced, as a Content-Length here describes no bytes
        // that follow.
        state_ = State::done;
    } else if (chunked) {
        state_ = State::chunk_size;
    } else if (length) {
        remaining_ = *length;
        // A zero length must finish at once, since no further byte would arrive to trigger it.
        state_ = remaining_ == 0 ? State::done : State::length;
    } else {
        state_ = State::until_close;
        // The close marks the end of the body, so the connection cannot carry another request.
        keep_alive_ = false;
    }
    return {};
}

// Collects a line in line_ across calls and returns true once its newline has come, with `pos`
// just after it. The '\r' is removed only then, so "1a\r" in one read and "\n" in the next still
// give "1a".
bool ResponseParser::take_line(std::string_view data, std::size_t& pos) {
    const auto end = data.find('\n', pos);
    if (end == std::string_view::npos) {
        line_.append(data.substr(pos));
        pos = data.size();
        return false;
    }
    line_.append(data.substr(pos, end - pos));
    pos = end + 1;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return true;
}

std::expected<void, std::string> ResponseParser::on_line() {
    const std::string line = std::move(line_);
    // A moved-from string has an unspecified value, and the next line is appended to this one.
    line_.clear();
    if (line.size() > 4096) return std::unexpected("chunk line too long");
    switch (state_) {
        case State::chunk_size: {
            std::string_view size = line;
            // Drops a chunk extension and reads the rest as hexadecimal: "1a;x=y" announces 26
            // bytes.
            size = trim(size.substr(0, size.find(';')));
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
            if (ec != std::errc{} || end != size.data() + size.size() || size.empty()) {
                return std::unexpected("bad chunk size");
            }
            remaining_ = n;
            state_ = n == 0 ? State::trailers : State::chunk_data;
            return {};
        }
        case State::chunk_end:
            // The line break that closes the chunk data arrives here as an empty line.
            if (!line.empty()) return std::unexpected("chunk not followed by CRLF");
            state_ = State::chunk_size;
            return {};
        case State::trailers:
            // Trailer fields are skipped; the empty line after them ends the response.
            if (line.empty()) state_ = State::done;
            return {};
        default:
            return std::unexpected("parser out of step");
    }
}

// Succeeds if the close is the proper end of the body or the response was already complete. The
// two error texts tell a connection closed before any answer from one cut in the middle.
std::expected<void, std::string> ResponseParser::finish_at_eof() {
    if (state_ == State::until_close) {
        state_ = State::done;
        return {};
    }
    if (state_ == State::done) return {};
    return std::unexpected(state_ == State::head && head_.empty() ? "closed before answering"
                                                                  : "closed mid-response");
}

// Needed before each further response read with the same parser, as exchange() does.
void ResponseParser::reset() {
    state_ = State::head;
    head_.clear();
    line_.clear();
    status_ = 0;
    keep_alive_ = true;
    remaining_ = 0;
    body_bytes_ = 0;
}

// An event ends at a blank line, seen as two newlines with nothing but '\r' between them. The
// count is kept in a member, so a blank line split over two reads is still found. "data: a\n\n"
// gives one event, and a third newline adds none because only the step to 2 counts. A block
// holding just a comment line counts as an event too.
std::size_t EventCounter::feed(std::string_view data) noexcept {
    std::size_t events = 0;
    const char* p = data.data();
    const char* const end = p + data.size();
    while (p < end) {
        const char c = *p;
        if (c == '\n') {
            if (++newlines_ == 2) ++events;
            ++p;
        } else if (c == '\r') {
            ++p;
        } else {
            newlines_ = 0;
            // Skip to the next line end in one step.
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            // Stops on the newline, not after it, so that the next turn counts it.
            p = nl ? static_cast<const char*>(nl) : end;
        }
    }
    return events;
}

}  // namespace trevalo::bench

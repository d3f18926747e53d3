#include "upstream/detail/response_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "check/expects.hpp"
#include "check/tracked.hpp"

namespace trevalo::upstream::detail {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Room for the fields of a usual answer head from the start, rather than growing one by one.
constexpr std::size_t kUsualAnswerFields = 8;

bool is_interim(unsigned status) {
    return status / 100 == 1 && status != 101;
}

// What the callbacks collect of the answer being read.
struct Answer {
    std::uint16_t status = 0;
    Headers headers;
    bool head_done = false;       // the final answer's head, never an interim one's
    bool chunk_seen = false;      // a chunk with data has been read
    std::string* body = nullptr;  // where body bytes go during one feed
};

// Beast's parser, handing the head to `answer` and the body bytes straight to its sink.
class AnswerReader final : public http::basic_parser<false> {
  public:
    AnswerReader(Answer& answer, bool skip_body) : answer_(answer) {
        header_limit(static_cast<std::uint32_t>(ResponseParser::kHeaderLimit));
        body_limit(boost::none);
        eager(true);
        skip(skip_body);
        answer_.headers.fields.reserve(kUsualAnswerFields);
    }

  private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}

    void on_response_impl(int code, string_view, int, error_code&) override {
        answer_.status = static_cast<std::uint16_t>(code);
    }

    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
        if (answer_.head_done) return;  // trailers after a chunked body
        answer_.headers.fields.push_back({std::string(name), std::string(value)});
    }

    void on_header_impl(error_code&) override {
        if (!is_interim(answer_.status)) answer_.head_done = true;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(string_view bytes, error_code&) override {
        answer_.body->append(bytes.data(), bytes.size());
        return bytes.size();
    }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {
        answer_.chunk_seen = true;
    }

    std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
        answer_.body->append(bytes.data(), bytes.size());
        return bytes.size();
    }

    void on_finish_impl(error_code&) override {}

    Answer& answer_;
};

}  // namespace

struct ResponseParser::State {
    Answer answer;
    std::optional<AnswerReader> reader;
    bool skip_body = false;
    std::optional<std::string> error;
    std::size_t head_scanned = 0;  // bytes of the current head searched for its end
    bool stalled = false;          // Beast used nothing of the last bytes after the head
    [[no_unique_address]] check::Tracked<bool> fed;  // feed() has run

    State() { start_answer(); }

    // Beast reads one message per parser: each answer after an interim one gets a fresh parser.
    void start_answer() {
        answer.status = 0;
        answer.headers.fields.clear();
        answer.head_done = false;
        answer.chunk_seen = false;
        head_scanned = 0;
        stalled = false;
        reader.emplace(answer, skip_body);
    }

    // How much of `window` to hand Beast as the head at its start: the head to its blank line,
    // or the whole window once it reaches the limit; 0 while the head's end is not in view.
    // Given a partial head, Beast would judge it on what has arrived so far, and a head with bare
    // LF line ends would fail or wait depending on how the bytes were split; such line ends are
    // refused here as soon as they appear. The search goes on where the last call stopped,
    // since the caller passes the head again.
    std::expected<std::size_t, std::string> head_in_view(std::string_view window) {
        // Only line feeds matter: each must follow a carriage return, and the head ends at the
        // first that closes "\r\n\r\n". memchr passes over the line between them.
        for (std::size_t from = std::min(head_scanned, window.size()); from < window.size();) {
            const auto* feed = static_cast<const char*>(
                std::memchr(window.data() + from, '\n', window.size() - from));
            if (feed == nullptr) break;
            const auto i = static_cast<std::size_t>(feed - window.data());
            if (i == 0 || window[i - 1] != '\r') {
                return std::unexpected(error_code(http::error::bad_line_ending).message());
            }
            if (i >= 3 && window[i - 2] == '\n' && window[i - 3] == '\r') {
                head_scanned = 0;
                return i + 1;
            }
            from = i + 1;
        }
        head_scanned = window.size();
        return window.size() >= ResponseParser::kHeaderLimit ? window.size() : 0;
    }

    std::expected<std::size_t, std::string> parse(std::string_view bytes) {
        std::size_t used = 0;
        while (used < bytes.size() && !reader->is_done()) {
            // At most one limit's worth at a time: a chunk line or trailer block that does not
            // end within it fails the same way whether the bytes came at once or in pieces.
            std::string_view piece = bytes.substr(used, ResponseParser::kHeaderLimit);
            const bool head = !reader->is_header_done();
            if (head) {
                const auto head_size = head_in_view(piece);
                if (!head_size) return fail(head_size.error());
                if (*head_size == 0) break;
                piece = piece.substr(0, *head_size);
            } else if (stalled && !answer.chunk_seen && piece.size() < 5 &&
                       piece.starts_with("0\r\n")) {
                // Beast asserts that a last chunk it began is given again with five bytes or
                // more. What it holds ("0\r\n" and at most one byte) can neither end the answer
                // nor be found bad, so waiting for more changes nothing. After a chunk with data
                // the last chunk comes behind that chunk's "\r\n", five bytes already, and
                // bytes that lack it must reach Beast to be found bad.
                break;
            }
            error_code ec;
            const std::size_t parsed =
                reader->put(boost::asio::const_buffer(piece.data(), piece.size()), ec);
            used += parsed;
            if (ec == http::error::need_more) {
                const bool at_limit = piece.size() >= ResponseParser::kHeaderLimit;
                // A whole head that Beast wants more of: a status line cut short.
                if (head && !at_limit) return fail("bad status line");
                stalled = parsed == 0;
                if (!head && !stalled) continue;
                if (!at_limit) break;  // more bytes to come
                ec = http::error::header_limit;
            }
            if (ec) return fail(ec.message());
            stalled = false;
            if (reader->is_done() && !answer.head_done) start_answer();
            if (parsed == 0) break;  // no progress: wait for more bytes
        }
        return used;
    }

    std::unexpected<std::string> fail(std::string message) {
        error = std::move(message);
        return std::unexpected(*error);
    }
};

ResponseParser::ResponseParser() : state_(std::make_unique<State>()) {}
ResponseParser::~ResponseParser() = default;
ResponseParser::ResponseParser(ResponseParser&&) noexcept = default;
ResponseParser& ResponseParser::operator=(ResponseParser&&) noexcept = default;

std::expected<std::size_t, std::string> ResponseParser::feed(std::string_view bytes,
                                                             std::string& body) {
    State& state = *state_;
    state.fed.set(true);
    if (state.error) return std::unexpected(*state.error);
    state.answer.body = &body;
    auto used = state.parse(bytes);
    state.answer.body = nullptr;
    return used;
}

std::expected<void, std::string> ResponseParser::finish_at_eof() {
    State& state = *state_;
    if (state.error) return std::unexpected(*state.error);
    if (state.reader->is_done()) return {};
    if (!state.reader->got_some()) {
        return state.fail(error_code(http::error::partial_message).message());
    }
    error_code ec;
    state.reader->put_eof(ec);
    if (ec) return state.fail(ec.message());
    return {};
}

void ResponseParser::expect_no_body() {
    TREVALO_EXPECTS(!state_->fed.get(), "expect_no_body() after the first feed");
    state_->skip_body = true;
    if (!state_->reader->got_some()) state_->reader->skip(true);
}

bool ResponseParser::head_complete() const {
    return !state_->error && state_->answer.head_done;
}

bool ResponseParser::complete() const {
    return head_complete() && state_->reader->is_done();
}

std::uint16_t ResponseParser::status() const {
    return state_->answer.status;
}

const Headers& ResponseParser::headers() const {
    return state_->answer.headers;
}

Headers ResponseParser::take_headers() {
    return std::exchange(state_->answer.headers, {});
}

bool ResponseParser::keep_alive() const {
    return head_complete() && state_->answer.status != 101 && state_->reader->keep_alive();
}

}  // namespace trevalo::upstream::detail

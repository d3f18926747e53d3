/*
 * Turns arbitrary chunks of bytes into events. `feed` strips the byte order mark and cuts the
 * input into lines, `take_line` stores each line's field in the pending event, and a blank line
 * makes `dispatch` emit it. Unfinished lines and pending fields stay in members between calls, so
 * a chunk may end anywhere.
 */
#include "upstream/sse_parser.hpp"

#include <algorithm>
#include <charconv>

#include "check/expects.hpp"
#include "text/search.hpp"
#include "text/utf8.hpp"

namespace trevalo::upstream {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<void, SseError> SseParser::feed(std::string_view bytes,
                                              std::vector<SseEvent>& events) {
    TREVALO_EXPECTS(!failed_.get(), "an SseParser fed again after an error");
    // The mark may itself arrive split over chunks; bytes that turn out not to be it start the
    // first line.
    while (!bom_checked_ && !bytes.empty()) {
        if (bytes.front() == kByteOrderMark[bom_bytes_seen_]) {
            bytes.remove_prefix(1);
            if (++bom_bytes_seen_ == kByteOrderMark.size()) bom_checked_ = true;
        } else {
            // The bytes matched so far were content after all. For EF BB 41, the first two go back
            // into the line and 41 is still in `bytes` for the loop below.
            line_.append(kByteOrderMark.substr(0, bom_bytes_seen_));
            bom_checked_ = true;
        }
    }

    while (!bytes.empty()) {
        // A CR ends its line at once, perhaps at the end of a chunk. Without this skip, the LF of
        // a CRLF would count as a blank line and dispatch too early.
        if (after_cr_) {
            after_cr_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = text::find_line_break(bytes);
        if (end == std::string_view::npos) {
            line_.append(bytes);
            return {};
        }
        line_.append(bytes.substr(0, end));
        after_cr_ = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
        // Events completed before a bad line stay in `events`.
        if (auto taken = take_line(events); !taken) {
            failed_.set(true);
            return taken;
        }
    }
    return {};
}

void SseParser::finish() {
    // The last event id and the reconnection time are kept.
    line_.clear();
    data_.clear();
    event_type_.clear();
    retry_.reset();
    after_cr_ = false;
}

std::expected<void, SseError> SseParser::take_line(std::vector<SseEvent>& events) {
    const std::string_view line = line_;
    // Checked per whole line, because a character may be split over two chunks.
    if (!text::is_valid_utf8(line))
        return std::unexpected(SseError{"event stream is not valid UTF-8"});

    if (line.empty()) {
        dispatch(events);
    } else if (line.front() != ':') {
        // Without a colon the whole line is the field name and the value is empty. Only one blank
        // after the colon is dropped.
        const std::size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        }

        if (field == "event") {
            event_type_ = value;
        } else if (field == "data") {
            // An empty "data" line still leaves "\n" here, so it dispatches an event with empty
            // data.
            data_.append(value);
            data_.push_back('\n');
        } else if (field == "id") {
            if (value.find('\0') == std::string_view::npos) last_event_id_ = value;
        } else if (field == "retry") {
            std::uint64_t millis = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), millis);
            // A number too large for 64 bits sets `ec` and is ignored like any other malformed
            // value.
            if (all_digits(value) && ec == std::errc{} && end == value.data() + value.size()) {
                retry_ = millis;
                reconnection_time_ = millis;
            }
        }
    }
    // `line` views this buffer, so it is cleared last.
    line_.clear();
    return {};
}

void SseParser::dispatch(std::vector<SseEvent>& events) {
    if (data_.empty()) {
        event_type_.clear();
        retry_.reset();
        return;
    }
    data_.pop_back();  // the "\n" after the last data line
    SseEvent event;
    if (!event_type_.empty()) event.event = std::move(event_type_);
    event.data = std::move(data_);
    event.id = last_event_id_;
    event.retry = retry_;
    events.push_back(std::move(event));
    // A moved-from string has an unspecified value, hence the explicit clears.
    data_.clear();
    event_type_.clear();
    retry_.reset();
}

}  // namespace trevalo::upstream

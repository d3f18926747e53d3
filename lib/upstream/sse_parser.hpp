#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/tracked.hpp"

namespace trevalo::upstream {

// One dispatched server-sent event.
struct SseEvent {
    std::string event = "message";       // the "event" field, "message" when none was given
    std::string data;                    // the "data" lines joined with "\n"
    std::string id;                      // the last event id seen so far on the stream
    std::optional<std::uint64_t> retry;  // a valid "retry" field of this event, in milliseconds

    bool operator==(const SseEvent&) const = default;
};

struct SseError {
    std::string message;
};

// Incremental reader of the event-stream format (HTML standard, "Server-sent events"): bytes go in
// as they arrive, split anywhere; complete events come out. Lines end with CR, LF or CRLF; a
// leading UTF-8 byte order mark is skipped; lines that are not UTF-8 are an error.
class SseParser {
  public:
    // Appends the events completed by `bytes` to `events`. After an error the parser must not be
    // fed again.
    std::expected<void, SseError> feed(std::string_view bytes, std::vector<SseEvent>& events);

    // The end of the stream: an event without its closing blank line is dropped.
    void finish();

    // The reconnection time last set by a "retry" field, in milliseconds.
    std::optional<std::uint64_t> reconnection_time() const { return reconnection_time_; }

  private:
    std::expected<void, SseError> take_line(std::vector<SseEvent>& events);
    void dispatch(std::vector<SseEvent>& events);

    std::string line_;
    std::string data_;
    std::string event_type_;
    std::string last_event_id_;
    std::optional<std::uint64_t> retry_;
    std::optional<std::uint64_t> reconnection_time_;
    std::size_t bom_bytes_seen_ = 0;  // bytes of a leading byte order mark matched so far
    bool bom_checked_ = false;
    bool after_cr_ = false;  // the last line ended with CR: a following LF belongs to it
    [[no_unique_address]] check::Tracked<bool> failed_;
};

}  // namespace trevalo::upstream

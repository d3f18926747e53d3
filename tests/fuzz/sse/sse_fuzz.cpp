// The upstream event-stream reader. Its input arrives split anywhere, so the same bytes fed in
// one piece, split at a fuzz-chosen point, and one byte at a time must give the same events, the
// same error and the same reconnection time.
//
// Input: two bytes choosing the split point, then the stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "upstream/sse_parser.hpp"

namespace {

using trevalo::fuzz::check;
using trevalo::upstream::SseEvent;
using trevalo::upstream::SseParser;

struct Outcome {
    std::vector<SseEvent> events;
    std::optional<std::string> error;
    std::optional<std::uint64_t> reconnection_time;

    bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view stream, const std::vector<std::size_t>& cuts) {
    SseParser parser;
    Outcome outcome;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
        if (outcome.error) return;
        auto fed = parser.feed(stream.substr(from, to - from), outcome.events);
        if (!fed) outcome.error = fed.error().message;
        from = to;
    };
    for (const std::size_t cut : cuts) feed(cut);
    feed(stream.size());
    if (!outcome.error) parser.finish();
    outcome.reconnection_time = parser.reconnection_time();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t choice = static_cast<std::size_t>(data[0]) << 8 | data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Outcome whole = run(stream, {});
    for (const auto& event : whole.events) {
        check(!event.event.empty(), "an event has a type");
        check(event.data.find('\r') == std::string::npos, "event data holds no CR");
    }

    const Outcome split = run(stream, {choice % (stream.size() + 1)});
    check(split == whole, "a split stream gives the same events as the whole stream");

    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    const Outcome bytewise = run(stream, every_byte);
    check(bytewise == whole, "a stream fed byte by byte gives the same events");
    return 0;
}

// The upstream answer reader. A connection hands it bytes in whatever pieces the network made,
// so the same answer fed whole, split at a fuzz-chosen point, and one byte at a time must give
// the same status, fields, body, end and error, and use the same bytes.
//
// Input: two bytes choosing the split point, then the answer as the peer sent it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "upstream/detail/response_parser.hpp"

namespace {

using trevalo::fuzz::check;
using trevalo::upstream::detail::ResponseParser;

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Outcome {
    bool head_complete = false;
    bool complete = false;
    bool keep_alive = false;
    std::uint16_t status = 0;
    std::vector<Field> fields;
    std::string body;
    std::optional<std::string> error;
    std::size_t used = 0;  // when there is no error: where a failing answer was found bad may vary

    bool operator==(const Outcome&) const = default;
};

// Feeds the answer in the pieces `cuts` make, keeping unused bytes for the next call as a
// connection does, then ends it as a closed connection would.
Outcome run(std::string_view answer, const std::vector<std::size_t>& cuts) {
    ResponseParser parser;
    Outcome outcome;
    std::string pending;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
        if (outcome.error || parser.complete() || to == from) return;
        pending.append(answer.substr(from, to - from));
        from = to;
        const auto used = parser.feed(pending, outcome.body);
        if (!used) {
            outcome.error = used.error();
            return;
        }
        check(*used <= pending.size(), "the parser uses no more than it was given");
        pending.erase(0, *used);
        outcome.used += *used;
    };
    for (const std::size_t cut : cuts) feed(cut);
    feed(answer.size());
    if (!outcome.error && !parser.complete()) {
        if (auto finished = parser.finish_at_eof(); !finished) outcome.error = finished.error();
    }
    if (outcome.error) outcome.used = 0;

    outcome.head_complete = parser.head_complete();
    outcome.complete = parser.complete();
    if (outcome.head_complete) {
        outcome.status = parser.status();
        outcome.keep_alive = parser.keep_alive();
        for (auto& field : parser.take_headers().fields) {
            outcome.fields.push_back({std::move(field.name), std::move(field.value)});
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t choice = static_cast<std::size_t>(data[0]) << 8 | data[1];
    const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Outcome whole = run(answer, {});
    check(whole.complete != whole.error.has_value(), "an answer either ends or fails at EOF");
    check(!whole.complete || whole.head_complete, "a complete answer has its head");
    if (whole.head_complete) {
        check(whole.status / 100 != 1 || whole.status == 101, "interim answers are skipped");
    }
    check(whole.used <= answer.size(), "the parser uses no more than the answer");
    check(whole.error || whole.body.size() <= whole.used, "the body comes from the bytes used");

    const Outcome split = run(answer, {choice % (answer.size() + 1)});
    check(split == whole, "an answer split in two reads as the whole answer");

    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < answer.size(); ++i) every_byte.push_back(i);
    const Outcome bytewise = run(answer, every_byte);
    check(bytewise == whole, "an answer fed byte by byte reads as the whole answer");
    return 0;
}

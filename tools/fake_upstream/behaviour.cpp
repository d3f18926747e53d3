/*
 * Reads test behaviour out of a model name. The name is cut at separators, each token is split
 * into a word and an optional trailing number, and recognised words change a copy of the defaults.
 * Unknown tokens are ignored, so ordinary model names pass through without effect, and when tokens
 * set the same field the last one wins.
 */
#include "fake_upstream/behaviour.hpp"

#include <algorithm>
#include <charconv>

namespace trevalo::fake_upstream {
namespace {

struct Token {
    std::string_view name;
    std::optional<std::uint32_t> number;  // the value of a trailing "-N"
};

// "cut-after-3" gives "cut-after" and 3. If what follows the last dash is not wholly digits or
// overflows 32 bits, the token stays whole, which is how "bad-json" keeps its name.
Token split_number(std::string_view token) {
    const auto dash = token.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == token.size()) return {token, std::nullopt};
    const auto digits = token.substr(dash + 1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return {token, std::nullopt};
    return {token.substr(0, dash), value};
}

std::chrono::milliseconds clamp_delay(std::uint32_t ms) {
    return std::min(std::chrono::milliseconds{ms}, kMaxDelay);
}

void apply(const Token& t, Behaviour& b) {
    const auto& n = t.number;
    // The range check keeps the narrowing cast lossless; "fail-100" falls through and is ignored.
    if ((t.name == "fail" || t.name == "status") && n && *n >= 200 && *n <= 999) {
        b.status = static_cast<std::uint16_t>(*n);
    } else if (t.name == "cut-after" && n) {
        b.cut_after = *n;
    } else if (t.name == "chunks" && n) {
        b.chunks = std::min(*n, kMaxChunks);
    } else if (t.name == "delay" && n) {
        b.chunk_delay = clamp_delay(*n);
    } else if (t.name == "slow-first-byte") {
        b.first_byte_delay = n ? clamp_delay(*n) : kDefaultSlowFirstByte;
    } else if (n) {
        // A number on a plain flag means the token is part of an ordinary model name.
    } else if (t.name == "reset") {
        b.fault = Fault::reset;
    } else if (t.name == "hang") {
        b.fault = Fault::hang;
    } else if (t.name == "stall") {
        b.fault = Fault::stall;
    } else if (t.name == "bad-json") {
        b.bad_json = true;
    } else if (t.name == "wrong-shape") {
        b.wrong_shape = true;
    } else if (t.name == "wrong-content-type") {
        b.wrong_content_type = true;
    } else if (t.name == "no-done") {
        b.no_done = true;
    } else if (t.name == "no-usage") {
        b.no_usage = true;
    } else if (t.name == "error-event") {
        b.error_event = true;
    } else if (t.name == "tools") {
        b.tools = true;
    }
}

}  // namespace

Behaviour parse_behaviour(std::string_view model, const Behaviour& defaults) {
    Behaviour b = defaults;
    constexpr std::string_view kSeparators = "+/,:";
    while (!model.empty()) {
        const auto end = std::min(model.find_first_of(kSeparators), model.size());
        if (end > 0) apply(split_number(model.substr(0, end)), b);
        // The last token has no separator behind it, so the removal is capped at the remaining
        // length.
        model.remove_prefix(std::min(end + 1, model.size()));
    }
    return b;
}

}  // namespace trevalo::fake_upstream

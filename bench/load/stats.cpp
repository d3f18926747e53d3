/*
 * Turns the samples and counters of a run into a report, as JSON, a Markdown table row or plain
 * text. Tallies are joined with merge(); each renderer then hands the sample vectors it needs to
 * summarize(), which sorts them and converts nanoseconds to microseconds. That sorting is why
 * renderers take the report by non-const reference. Sorting again changes no figure, so several
 * renderers may run on one report in any order.
 */
#include "load/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace trevalo::bench {
namespace {

// Takes the smallest sample that has at least a share `q` of all samples at or below it. Four
// samples at 0.50 give rank 2, so index 1; ten at 0.99 give 9.9, rounded up to rank 10, the
// largest.
double at_rank(const std::vector<std::int64_t>& sorted, double q) {
    const auto n = static_cast<double>(sorted.size());
    auto rank = static_cast<std::size_t>(std::ceil(q * n));
    // A rank of 0 would wrap the index below. The bounds must not cross either, so `sorted` may
    // not be empty; summarize() returns before that can happen.
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

std::uint64_t error_total(const Tally& t) {
    std::uint64_t total = 0;
    for (const auto& [kind, n] : t.errors) total += n;
    return total;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_percentiles(const Percentiles& p) {
    return fmt::format(
        R"({{"count":{},"mean":{:.1f},"p50":{:.1f},"p90":{:.1f},"p99":{:.1f},"p999":{:.1f},"max":{:.1f}}})",
        p.count, p.mean_us, p.p50_us, p.p90_us, p.p99_us, p.p999_us, p.max_us);
}

double throughput(const Report& r) {
    // Without the guard a zero duration would put inf or nan into the output, which JSON cannot
    // express.
    return r.duration_s > 0 ? static_cast<double>(r.tally.completed) / r.duration_s : 0;
}

// Kinds come out in the map's sorted order, for example "connect 2, status_503 5".
std::string error_list(const Tally& t) {
    std::string out;
    for (const auto& [kind, n] : t.errors) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}", kind, n);
    }
    return out.empty() ? "0" : out;
}

}  // namespace

Percentiles summarize(std::vector<std::int64_t>& samples) {
    Percentiles p;
    if (samples.empty()) return p;
    std::sort(samples.begin(), samples.end());
    p.count = samples.size();
    // The 0.0 start makes the sum a double, so a long run cannot overflow a 64-bit integer.
    const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
    p.mean_us = sum / static_cast<double>(samples.size()) / 1000.0;
    p.p50_us = at_rank(samples, 0.50);
    p.p90_us = at_rank(samples, 0.90);
    p.p99_us = at_rank(samples, 0.99);
    p.p999_us = at_rank(samples, 0.999);
    p.max_us = static_cast<double>(samples.back()) / 1000.0;
    return p;
}

// Empties only the sample vectors of `other`; its counters and error map keep their values, so
// merging the same tally twice would count those twice.
void Tally::merge(Tally&& other) {
    auto append = [](std::vector<std::int64_t>& to, std::vector<std::int64_t>& from) {
        to.insert(to.end(), from.begin(), from.end());
        from.clear();
    };
    append(latency_ns, other.latency_ns);
    append(first_event_ns, other.first_event_ns);
    append(event_gap_ns, other.event_gap_ns);
    completed += other.completed;
    events += other.events;
    bytes_sent += other.bytes_sent;
    bytes_received += other.bytes_received;
    for (const auto& [kind, n] : other.errors) errors[kind] += n;
}

std::string render_json(Report& r) {
    auto& t = r.tally;
    const auto latency = summarize(t.latency_ns);
    const auto first = summarize(t.first_event_ns);
    const auto gaps = summarize(t.event_gap_ns);
    std::string errors;
    for (const auto& [kind, n] : t.errors) {
        errors += fmt::format("{}{}:{}", errors.empty() ? "" : ",", json_string(kind), n);
    }
    // The object stays open here: the optional "stream" and "held" members follow with their own
    // leading comma, and the return adds the closing brace.
    std::string out = fmt::format(
        R"({{"label":{},"mode":{},"connections":{},"target_rate":{:.1f},"duration_s":{:.3f},)"
        R"("body_bytes":{},"requests":{},"throughput_rps":{:.1f},"latency_us":{},)"
        R"("errors_total":{},"errors":{{{}}},"bytes_sent":{},"bytes_received":{})",
        json_string(r.label), json_string(r.mode), r.connections, r.target_rate, r.duration_s,
        r.body_bytes, t.completed, throughput(r), json_percentiles(latency), error_total(t), errors,
        t.bytes_sent, t.bytes_received);
    if (r.stream) {
        // Averages over streams that got a first event: 300 events with 20 first-event samples
        // give 15.0.
        const double per_stream =
            first.count ? static_cast<double>(t.events) / static_cast<double>(first.count) : 0;
        out += fmt::format(
            R"(,"stream":{{"events":{},"events_per_stream":{:.1f},"first_event_us":{},"gap_us":{}}})",
            t.events, per_stream, json_percentiles(first), json_percentiles(gaps));
    }
    if (r.mode == "hold") out += fmt::format(R"(,"held":{})", r.held);
    return out + "}";
}

// The twelve columns must keep the order render_markdown_row() fills them in. Neither function
// ends its line with a newline.
std::string render_markdown_header() {
    return "| run | req/s | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs | errors | TTFE p50 µs | "
           "TTFE p99 µs | gap p50 µs | gap p99 µs |\n"
           "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|";
}

std::string render_markdown_row(Report& r) {
    auto& t = r.tally;
    const auto latency = summarize(t.latency_ns);
    const auto first = summarize(t.first_event_ns);
    const auto gaps = summarize(t.event_gap_ns);
    // A dash marks a figure that does not apply; a streaming run without samples still shows 0.0.
    auto cell = [&](double v, bool present) {
        return present ? fmt::format("{:.1f}", v) : std::string("–");
    };
    return fmt::format(
        "| {} | {:.0f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {} | {} | {} | "
        "{} | {} |",
        r.label.empty() ? r.mode : r.label, throughput(r), latency.p50_us, latency.p90_us,
        latency.p99_us, latency.p999_us, latency.max_us, error_list(t),
        cell(first.p50_us, r.stream), cell(first.p99_us, r.stream), cell(gaps.p50_us, r.stream),
        cell(gaps.p99_us, r.stream));
}

std::string render_text(Report& r) {
    auto& t = r.tally;
    const auto latency = summarize(t.latency_ns);
    const std::string shape = r.mode == "hold"
                                  ? fmt::format("hold, {} streams", r.connections)
                                  : fmt::format("{} loop, {} connections", r.mode, r.connections);
    std::string out = fmt::format(
        "{}{}, {:.1f} s: {} requests, {:.1f} req/s\n"
        "latency µs: p50 {:.1f}  p90 {:.1f}  p99 {:.1f}  p99.9 {:.1f}  max {:.1f}\n"
        "errors: {}\n",
        r.label.empty() ? "" : r.label + ": ", shape, r.duration_s, t.completed, throughput(r),
        latency.p50_us, latency.p90_us, latency.p99_us, latency.p999_us, latency.max_us,
        error_list(t));
    if (r.stream) {
        const auto first = summarize(t.first_event_ns);
        const auto gaps = summarize(t.event_gap_ns);
        out += fmt::format(
            "first event µs: p50 {:.1f}  p99 {:.1f}  max {:.1f}\n"
            "event gap µs: p50 {:.1f}  p99 {:.1f}  max {:.1f}  ({} events)\n",
            first.p50_us, first.p99_us, first.max_us, gaps.p50_us, gaps.p99_us, gaps.max_us,
            t.events);
    }
    if (r.mode == "hold") out += fmt::format("held: {}\n", r.held);
    return out;
}

}  // namespace trevalo::bench

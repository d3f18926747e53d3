#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trevalo::bench {

// Exact percentiles of stored samples (nanoseconds). Sorting once at the end is cheaper than a
// histogram here: a run holds at most a few million samples.
struct Percentiles {
    std::uint64_t count = 0;
    double mean_us = 0;
    double p50_us = 0;
    double p90_us = 0;
    double p99_us = 0;
    double p999_us = 0;
    double max_us = 0;
};

// Nearest-rank percentiles; sorts `samples` in place. No samples give all zeros.
Percentiles summarize(std::vector<std::int64_t>& samples);

// The figures one thread gathers; merged into one at the end of a run.
struct Tally {
    std::vector<std::int64_t> latency_ns;
    std::vector<std::int64_t> first_event_ns;  // streams: send to first event
    std::vector<std::int64_t> event_gap_ns;    // streams: between consecutive events
    std::uint64_t completed = 0;               // answered with 2xx in the measured window
    std::uint64_t events = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::map<std::string, std::uint64_t> errors;  // "status_503", "connect", "read", ...

    void error(const std::string& kind) { ++errors[kind]; }
    void merge(Tally&& other);
};

struct Report {
    std::string label;
    std::string mode;  // "closed", "open" or "hold"
    double duration_s = 0;
    double target_rate = 0;
    unsigned connections = 0;
    bool stream = false;
    std::uint64_t body_bytes = 0;
    std::uint64_t held = 0;  // hold mode: streams that had their first event
    Tally tally;
};

std::string render_json(Report& report);
std::string render_markdown_header();
std::string render_markdown_row(Report& report);
std::string render_text(Report& report);

}  // namespace trevalo::bench

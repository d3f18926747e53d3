// bench_load: an HTTP/1.1 load generator for the gateway and the fake upstream. It sends one
// prepared request over keep-alive connections, closed loop or at a fixed rate, and prints
// latency percentiles, throughput, errors and stream timings.
#include <fmt/format.h>

#include <cstdio>

#include "load/driver.hpp"
#include "load/options.hpp"

int main(int argc, char** argv) {
    using namespace trevalo::bench;
    auto options = parse_options(argc, argv);
    if (!options) {
        if (options.error().empty()) {
            std::fputs(kUsageText, stdout);
            return 0;
        }
        fmt::print(stderr, "bench_load: {}\n{}", options.error(), kUsageText);
        return 2;
    }
    auto report = options->hold_streams > 0 ? run_hold(*options) : run_load(*options);
    if (!report) {
        fmt::print(stderr, "bench_load: {}\n", report.error());
        return 1;
    }
    switch (options->format) {
        case OutputFormat::json:
            fmt::print("{}\n", render_json(*report));
            break;
        case OutputFormat::markdown:
            if (options->markdown_header) fmt::print("{}\n", render_markdown_header());
            fmt::print("{}\n", render_markdown_row(*report));
            break;
        case OutputFormat::text:
            fmt::print("{}", render_text(*report));
            break;
    }
    return 0;
}

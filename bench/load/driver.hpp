#pragma once

#include <expected>
#include <string>

#include "load/options.hpp"
#include "load/stats.hpp"

namespace trevalo::bench {

// The request every connection sends, built once: request line, headers and body.
std::expected<std::string, std::string> build_request(const Options& options,
                                                      std::uint64_t& body_bytes);

// Runs the closed- or open-loop load the options describe and gathers its figures.
std::expected<Report, std::string> run_load(const Options& options);

// Hold mode: opens the streams, prints "ready N" on standard output once each has its first
// event (or failed), and keeps them open until standard input closes, SIGTERM or SIGINT, or
// --hold-seconds pass.
std::expected<Report, std::string> run_hold(const Options& options);

}  // namespace trevalo::bench

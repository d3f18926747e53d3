#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevalo::bench {

enum class TargetKind { unix_socket, tcp };
enum class OutputFormat { text, markdown, json };

struct Options {
    TargetKind kind = TargetKind::tcp;
    std::string path;  // unix socket
    std::string host;  // tcp
    std::uint16_t port = 0;
    // TLS through an HTTP CONNECT proxy ("host:port"); with `tls_host` and no proxy, TLS straight
    // to the tcp target.
    std::string proxy;
    std::string tls_host;  // SNI, certificate name and CONNECT target ("host" or "host:port")
    std::string ca_file;

    unsigned threads = 1;
    unsigned connections = 1;
    double rate = 0;  // requests per second over all connections; 0: closed loop
    double duration_s = 5;
    double warmup_s = 1;

    std::string method = "POST";
    std::string request_path = "/v1/chat/completions";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body_file;
    std::optional<std::uint64_t> body_size;
    std::string model = "gpt-4o-mini";
    bool stream = false;

    unsigned hold_streams = 0;
    double hold_seconds = 0;   // 0: until standard input closes or SIGTERM
    unsigned hold_ramp = 256;  // streams being opened at once

    OutputFormat format = OutputFormat::text;
    bool markdown_header = false;
    std::string label;
};

// Parses the command line; the error names the offending argument. `--help` gives an empty error.
std::expected<Options, std::string> parse_options(int argc, char** argv);

extern const char* const kUsageText;

}  // namespace trevalo::bench

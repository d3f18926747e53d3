/*
 * Turns the command line into an Options value in one pass over the arguments, starting from the
 * defaults in the struct. Rules that involve several options are checked after the loop, so the
 * order of the arguments does not matter to them. The proxy address goes through the same parser
 * as a tcp target. A repeated option overrides the earlier one, except that headers add up, and
 * the first error ends the parsing.
 */
#include "load/options.hpp"

#include <fmt/format.h>

#include <string_view>

#include "text/number.hpp"

namespace trevalo::bench {
namespace {

// Fills in the kind and either the path or the host and port. It is called for --target during the
// loop and for --proxy after it, so a proxy replaces the address of a tcp target given as well.
std::expected<void, std::string> set_target(Options& o, std::string_view target) {
    if (target.starts_with("unix:")) {
        o.kind = TargetKind::unix_socket;
        o.path = std::string(target.substr(5));
        if (o.path.empty()) return std::unexpected("--target unix: needs a path");
        return {};
    }
    if (target.starts_with("tcp:")) {
        target.remove_prefix(4);
        // The last colon separates the port, so a host may contain colons itself: "tcp:::1:8080"
        // gives host "::1" and port 8080.
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("--target tcp:HOST:PORT");
        const auto port = text::parse_number<std::uint16_t>(target.substr(colon + 1));
        if (!port || *port == 0) return std::unexpected("--target: bad port");
        o.kind = TargetKind::tcp;
        o.host = std::string(target.substr(0, colon));
        o.port = *port;
        return {};
    }
    return std::unexpected("--target must be unix:PATH or tcp:HOST:PORT");
}

}  // namespace

// main prints this on standard output for --help and on standard error after a bad argument. The
// defaults named here repeat the initial values in Options and have to be changed together with
// them.
const char* const kUsageText = R"(usage: bench_load [options]
target (one of):
  --target unix:PATH | tcp:HOST:PORT
  --proxy HOST:PORT --tls-host NAME[:PORT] --ca FILE   TLS through an HTTP CONNECT proxy
  (--target tcp:... with --tls-host: TLS straight to the target)
load:
  --threads N          one event loop per thread (default 1)
  --connections N      keep-alive connections over all threads (default 1)
  --rate R             open loop: R requests/s at fixed intended times; latency counts from the
                       intended time. Without it: closed loop, each connection as fast as it can
  --duration S         measured seconds (default 5)
  --warmup S           seconds run before measuring (default 1)
request:
  --method M           (default POST)
  --path P             (default /v1/chat/completions)
  -H 'Name: value'     extra header, repeatable
  --body-file FILE     request body
  --body-size BYTES    a chat body padded to BYTES in a message's content
  --model NAME         model of the generated body (default gpt-4o-mini)
  --stream             ask for a stream and read server-sent events
hold mode (memory figures):
  --hold-streams N     open N streams, print "ready N" once each has its first event, keep them
                       open until standard input closes, SIGTERM/SIGINT, or --hold-seconds
  --hold-seconds S
  --hold-ramp N        streams being opened at once (default 256)
output:
  --format text|md|json   (md: one table row; --md-header prints the header first)
  --label TEXT
)";

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options o;
    bool have_target = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto flag = [&](std::string_view name) { return arg == name; };
        // Arguments are handled from left to right, so a bad one before --help is reported instead
        // of the usage text.
        if (flag("--help") || flag("-h")) return std::unexpected("");
        // Options without a value have to be handled before the check below, which takes the next
        // argument as the value of whatever is left.
        if (flag("--stream")) {
            o.stream = true;
            continue;
        }
        if (flag("--md-header")) {
            o.markdown_header = true;
            continue;
        }
        // An unknown option in last place is therefore reported as needing a value, not as
        // unknown.
        if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
        // Taken as it stands even if it looks like an option: "--label --stream" sets the label to
        // "--stream".
        const std::string_view value = argv[++i];
        auto bad = [&] { return std::unexpected(fmt::format("bad value for {}: {}", arg, value)); };
        if (flag("--target")) {
            if (auto ok = set_target(o, value); !ok) return std::unexpected(ok.error());
            have_target = true;
        } else if (flag("--proxy")) {
            o.proxy = std::string(value);
        } else if (flag("--tls-host")) {
            o.tls_host = std::string(value);
        } else if (flag("--ca")) {
            o.ca_file = std::string(value);
        } else if (flag("--threads")) {
            const auto n = text::parse_number<unsigned>(value);
            if (!n || *n == 0 || *n > 256) return bad();
            o.threads = *n;
        } else if (flag("--connections")) {
            const auto n = text::parse_number<unsigned>(value);
            if (!n || *n == 0) return bad();
            o.connections = *n;
        } else if (flag("--rate")) {
            const auto r = text::parse_number<double>(value);
            // Zero is accepted and means a closed loop, the same as leaving the option out.
            if (!r || *r < 0) return bad();
            o.rate = *r;
        } else if (flag("--duration")) {
            const auto d = text::parse_number<double>(value);
            if (!d || *d <= 0) return bad();
            o.duration_s = *d;
        } else if (flag("--warmup")) {
            const auto d = text::parse_number<double>(value);
            // Zero is allowed here, unlike for the duration: measuring then begins with the first
            // intended send.
            if (!d || *d < 0) return bad();
            o.warmup_s = *d;
        } else if (flag("--method")) {
            o.method = std::string(value);
        } else if (flag("--path")) {
            o.request_path = std::string(value);
        } else if (flag("-H") || flag("--header")) {
            // Splits at the first colon, so the value may contain more: "X-Time: 10:30" gives
            // "X-Time" and "10:30". An empty name is refused, an empty value is not.
            const auto colon = value.find(':');
            if (colon == std::string_view::npos || colon == 0) return bad();
            auto v = value.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            o.headers.emplace_back(std::string(value.substr(0, colon)), std::string(v));
        } else if (flag("--body-file")) {
            o.body_file = std::string(value);
        } else if (flag("--body-size")) {
            const auto n = text::parse_number<std::uint64_t>(value);
            if (!n) return bad();
            // Zero differs from not being set: it makes build_request generate the smallest body
            // even for a GET, and it still conflicts with --body-file.
            o.body_size = *n;
        } else if (flag("--model")) {
            o.model = std::string(value);
        } else if (flag("--hold-streams")) {
            const auto n = text::parse_number<unsigned>(value);
            if (!n || *n == 0) return bad();
            o.hold_streams = *n;
        } else if (flag("--hold-seconds")) {
            const auto d = text::parse_number<double>(value);
            // Zero sets no time limit, so the hold lasts until a signal or the end of standard
            // input.
            if (!d || *d < 0) return bad();
            o.hold_seconds = *d;
        } else if (flag("--hold-ramp")) {
            const auto n = text::parse_number<unsigned>(value);
            if (!n || *n == 0) return bad();
            o.hold_ramp = *n;
        } else if (flag("--format")) {
            if (value == "text") {
                o.format = OutputFormat::text;
            } else if (value == "md") {
                o.format = OutputFormat::markdown;
            } else if (value == "json") {
                o.format = OutputFormat::json;
            } else {
                return bad();
            }
        } else if (flag("--label")) {
            o.label = std::string(value);
        } else {
            return std::unexpected(fmt::format("unknown option {}", arg));
        }
    }
    if (o.proxy.empty() && !have_target) return std::unexpected("no --target and no --proxy");
    if (!o.proxy.empty() && o.tls_host.empty()) return std::unexpected("--proxy needs --tls-host");
    if (!o.proxy.empty()) {
        // The host and port now name the proxy, while tls_host keeps the server behind it. The
        // error is replaced because the one from set_target speaks of --target.
        if (auto ok = set_target(o, "tcp:" + o.proxy); !ok) {
            return std::unexpected("--proxy must be HOST:PORT");
        }
    }
    // Comes after the proxy has been applied, because that sets the kind to tcp even if --target
    // named a unix socket.
    if (!o.tls_host.empty() && o.kind != TargetKind::tcp) {
        return std::unexpected("--tls-host needs a tcp target or --proxy");
    }
    if (!o.body_file.empty() && o.body_size) {
        return std::unexpected("--body-file and --body-size exclude each other");
    }
    // Leaves no thread without a connection: 8 threads with 2 connections become 2. Hold mode is
    // exempt because it spreads hold_streams over the threads and does not use the connection
    // count.
    if (o.connections < o.threads && o.hold_streams == 0) o.threads = o.connections;
    return o;
}

}  // namespace trevalo::bench

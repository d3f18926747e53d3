// fake_upstream: runs the fake provider until SIGINT or SIGTERM. Prints its port on the first
// line of standard output, so a script can start it on port 0 and read where it listens.
#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fake_upstream/server.hpp"
#include "text/number.hpp"

namespace {

using trevalo::fake_upstream::FakeUpstream;
using trevalo::fake_upstream::Options;
using trevalo::fake_upstream::Transport;

// Printed to standard error with exit status 2 when the settings are refused, and to standard
// output with status 0 for --help.
constexpr std::string_view kUsage = R"(usage: fake_upstream [options]
  --host ADDR        address to listen on (FAKE_UPSTREAM_HOST, default 127.0.0.1)
  --port N           port, 0 for any free one (FAKE_UPSTREAM_PORT, default 0)
  --mode MODE        plain, tls or proxy (FAKE_UPSTREAM_MODE, default plain)
  --cert FILE        TLS certificate chain (FAKE_UPSTREAM_CERT, default the test certificate)
  --key FILE         TLS private key (FAKE_UPSTREAM_KEY)
  --threads N        serving threads (FAKE_UPSTREAM_THREADS, default 1)
  --fast             answer from prepared bodies, record nothing (FAKE_UPSTREAM_FAST=1)
  --chunks N         default stream chunk count (default 3)
  --delay-ms N       default delay between stream chunks (default 0)
  --port-file FILE   also write the port to FILE
)";

struct Settings {
    Options options;
    std::string port_file;
    bool help = false;
};

// Applies one setting by its bare key, the same way for environment variables and command line
// options. False means an unknown key or a refused value, and the caller prints the message, since
// it knows where the setting came from.
bool set(Settings& s, std::string_view key, std::string_view value) {
    auto& o = s.options;
    if (key == "host") {
        o.host = std::string(value);
    } else if (key == "port") {
        const auto n = trevalo::text::parse_number<std::uint16_t>(value);
        if (!n) return false;
        o.port = *n;
    } else if (key == "mode") {
        // Each mode writes both fields, so a later mode fully replaces an earlier one: tls from
        // the environment followed by --mode proxy ends as plain transport with proxy on, not as a
        // mix.
        if (value == "plain") {
            o.transport = Transport::plain;
            o.proxy = false;
        } else if (value == "tls") {
            o.transport = Transport::tls;
            o.proxy = false;
        } else if (value == "proxy") {
            o.transport = Transport::plain;
            o.proxy = true;
        } else {
            return false;
        }
    } else if (key == "cert") {
        o.cert_file = std::string(value);
    } else if (key == "key") {
        o.key_file = std::string(value);
    } else if (key == "threads") {
        const auto n = trevalo::text::parse_number<unsigned>(value);
        if (!n || *n == 0) return false;
        o.threads = *n;
    } else if (key == "fast") {
        // Any other value, "yes" included, turns fast off rather than being refused.
        o.fast = value == "1" || value == "true";
    } else if (key == "chunks") {
        const auto n = trevalo::text::parse_number<std::uint32_t>(value);
        if (!n) return false;
        o.defaults.chunks = *n;
    } else if (key == "delay-ms") {
        const auto n = trevalo::text::parse_number<std::uint32_t>(value);
        if (!n) return false;
        o.defaults.chunk_delay = std::chrono::milliseconds{*n};
    } else if (key == "port-file") {
        s.port_file = std::string(value);
    } else {
        return false;
    }
    return true;
}

// Reads the environment first and the command line second, so an option overrides its variable. An
// invalid variable fails the start even when an option would have replaced it.
std::optional<Settings> read_settings(int argc, char** argv) {
    Settings s;
    // The remaining keys, chunks, delay-ms and port-file, can be given on the command line alone.
    for (const auto* key : {"host", "port", "mode", "cert", "key", "threads", "fast"}) {
        std::string var = fmt::format("FAKE_UPSTREAM_{}", key);
        // "port" becomes FAKE_UPSTREAM_PORT. The cast to unsigned char is needed because toupper
        // is undefined for negative char values.
        for (auto& ch : var) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // A variable that is set but empty counts as not set.
        if (const char* value = std::getenv(var.c_str()); value && *value) {
            if (!set(s, key, value)) {
                fmt::print(stderr, "fake_upstream: invalid {}\n", var);
                return std::nullopt;
            }
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with("--")) return std::nullopt;
        arg.remove_prefix(2);
        // Returns at once, so arguments after --help are not checked.
        if (arg == "help") {
            s.help = true;
            return s;
        }
        // Handled before the general case because it takes no value; otherwise it would swallow
        // the next argument.
        if (arg == "fast") {
            s.options.fast = true;
            continue;
        }
        // The value is the next argument: --port 8080 calls set with "port" and "8080", and the
        // increment below then steps over the value. The form --port=8080 is refused, as
        // "port=8080" is no key.
        if (i + 1 >= argc || !set(s, arg, argv[i + 1])) {
            fmt::print(stderr, "fake_upstream: invalid option --{}\n", arg);
            return std::nullopt;
        }
        ++i;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    auto settings = read_settings(argc, argv);
    if (!settings) {
        fmt::print(stderr, "{}", kUsage);
        return 2;
    }
    if (settings->help) {
        fmt::print("{}", kUsage);
        return 0;
    }
    // Blocked before the serving threads start, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Status 1 stands for a server that could not start, apart from the 2 for bad settings.
    auto server = FakeUpstream::start(settings->options);
    if (!server) {
        fmt::print(stderr, "fake_upstream: {}\n", server.error());
        return 1;
    }
    const auto port = (*server)->port();
    fmt::print("{}\n", port);
    // Standard output is fully buffered when it is a pipe, so without the flush a waiting script
    // would not see the port while this process sits in sigwait.
    std::fflush(stdout);
    if (!settings->port_file.empty()) {
        // Renamed into place, so a script polling for the file never reads half of it.
        const std::string partial = settings->port_file + ".partial";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename.
        std::ofstream(partial) << port << '\n';
        std::rename(partial.c_str(), settings->port_file.c_str());
    }
    // Goes to standard error so that standard output carries the port and nothing else.
    fmt::print(stderr, "fake_upstream: serving on {}{}\n", (*server)->url(),
               settings->options.proxy ? " (also as HTTPS proxy)" : "");

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}

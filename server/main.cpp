// The server program: no arguments, configured by its environment. Exit status 0 after a shutdown
// on SIGINT or SIGTERM, 1 after a start-up or accept failure, 101 after a fatal internal error.
//
// Built twice: nimbra_trevalo_server, and with TREVALO_TEST_BINARY the test build
// nimbra_trevalo_server_test, whose upstream clients also trust the test root (see
// test_build/test_upstream_options.hpp). This file alone tells the two apart.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/error.hpp"
#include "heap_trimmer.hpp"
#include "run_server.hpp"
#include "runtime.hpp"
#include "upstream_options.hpp"
#if TREVALO_TEST_BINARY
#include "test_build/test_upstream_options.hpp"
#endif

namespace trevalo::server {
namespace {

// A closed standard stream would hand its number to the next file opened, and log lines or
// error reports would land in it: each one that is closed is opened on /dev/null.
void open_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) std::abort();
        if (opened != fd) {
            if (::dup2(opened, fd) < 0) std::abort();
            ::close(opened);
        }
    }
}

// Large request and answer bodies (a megabyte of chat, an upload) come and go with every request.
// By default glibc serves each from a fresh mapping and hands the memory back when it is freed,
// so every such body pays a page fault per 4 KiB again: most of its cost. Kept in the heap
// instead, up to these bounds, the memory is reused under load, and the HeapTrimmer gives it back
// once the load is over. Variables that tune malloc themselves win. The trim threshold set here,
// if any. mimalloc keeps freed memory for reuse by itself: nothing to set.
std::optional<std::size_t> keep_large_buffers_in_the_heap() {
#if TREVALO_MIMALLOC
    return std::nullopt;
#else
    constexpr int kMmapThreshold = 32 * 1024 * 1024;
    constexpr int kTrimThreshold = 64 * 1024 * 1024;
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
        ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    }
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr) return std::nullopt;
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    return kTrimThreshold;
#endif
}

std::optional<std::string_view> worker_threads_override() {
    const char* value = std::getenv("TREVALO_WORKER_THREADS");
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::expected<upstream::ClientOptions, std::string> upstream_options() {
#if TREVALO_TEST_BINARY
    return test_upstream_options();
#else
    return production_upstream_options();
#endif
}

// "Error: ..." with its causes on standard error; the exit status of a failed start.
int report_failure(const config::ContextError& error) {
    const std::string report = config::render_error_report(error);
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}

}  // namespace
}  // namespace trevalo::server

int main() {
    using namespace trevalo;
    server::open_missing_standard_streams();
    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    const std::optional<std::size_t> trim_threshold = server::keep_large_buffers_in_the_heap();

    // Read before the .env files are merged: the variable comes from the environment alone.
    const std::size_t threads = server::worker_thread_count(server::worker_threads_override());
    // The logging facility and the configuration before any thread starts.
    auto startup = server::load_startup();
    if (!startup) return server::report_failure(startup.error());

    auto upstream_options = server::upstream_options();
    if (!upstream_options) {
        std::fprintf(stderr, "Failed to create HTTP client: %s\n",
                     upstream_options.error().c_str());
        return 101;
    }

    auto runtime = server::Runtime::start(threads);
    if (!runtime) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
        return 101;
    }
    std::expected<void, config::ContextError> result;
    {
        // Gone before the loops it posts to.
        const server::HeapTrimmer heap_trimmer(
            [&loops = **runtime](const std::function<void()>& task) {
                loops.post_to_every_loop(task);
            },
            {.trim_threshold_under_load = trim_threshold});
        result = server::run_server(**runtime, std::move(*startup), std::move(*upstream_options));
    }
    (*runtime)->shutdown();
    runtime->reset();
    if (!result) return server::report_failure(result.error());
    return 0;
}

#pragma once

// The invariant check of the fuzz targets: a broken invariant aborts, which libFuzzer reports as
// a crash and the replay tests as a failed run, in both cases with the message.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace trevalo::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
    if (!condition) fail(what, detail);
}

}  // namespace trevalo::fuzz

#pragma once

// Preconditions that a comment states, checked where that is cheap. The builds that exist to run
// the tests (sanitizers, fuzzing) define TREVALO_CHECKED, and there a broken precondition aborts
// at once, saying what the caller broke; every other build compiles the checks to nothing.
//
//     TREVALO_EXPECTS(!backends.empty(), "a backend picked from an empty list");
//
// Elsewhere the condition is still compiled, so it cannot go stale, but never evaluated.

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TREVALO_CHECK_STACK_TRACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TREVALO_CHECK_STACK_TRACE 1
#endif
#endif
#if defined(TREVALO_CHECK_STACK_TRACE)
#include <sanitizer/common_interface_defs.h>
#endif

namespace trevalo::check {

#if defined(TREVALO_CHECKED)
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

// Writes "precondition failed: <broken> (<condition>) at <file>:<line>" to standard error, with
// the caller's stack under a sanitizer, and aborts: the fault shows where it happened rather than
// wherever it does harm later.
[[noreturn]] inline void fail(const char* broken, const char* condition, const char* file,
                              unsigned line) noexcept {
    std::fprintf(stderr, "precondition failed: %s (%s) at %s:%u\n", broken, condition, file, line);
#if defined(TREVALO_CHECK_STACK_TRACE)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
}

}  // namespace trevalo::check

#if defined(TREVALO_CHECKED)
#define TREVALO_EXPECTS(condition, broken) \
    (static_cast<bool>(condition)          \
         ? static_cast<void>(0)            \
         : ::trevalo::check::fail(broken, #condition, __FILE__, __LINE__))
#else
#define TREVALO_EXPECTS(condition, broken) \
    static_cast<void>(sizeof(static_cast<bool>(condition)) + sizeof(broken))
#endif

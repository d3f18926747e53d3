#pragma once

// Whether the calling thread is where an executor runs its work, for the preconditions that say
// where an operation must run. They know an io_context's executor and the strands over one; any
// other executor counts as running here.
//
// Only the checked builds define them: elsewhere the checks name them without calling them, and
// the strand headers, whose thread-specific storage is set up at start-up, stay out.

#include <boost/asio/any_io_executor.hpp>

#if defined(TREVALO_CHECKED)
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#endif

namespace trevalo::upstream::detail {

namespace asio = boost::asio;

// The calling thread runs the event loop (the io_context) that `executor` hands its work to, on
// whichever strand of that loop.
inline bool running_its_loop(const asio::any_io_executor& executor);

// The calling thread runs `executor` itself: inside its strand when it is one.
inline bool running_on(const asio::any_io_executor& executor);

#if defined(TREVALO_CHECKED)

inline bool running_its_loop(const asio::any_io_executor& executor) {
    if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
        return loop->running_in_this_thread();
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor().running_in_this_thread();
    }
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return running_its_loop(strand->get_inner_executor());
    }
    return true;
}

inline bool running_on(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->running_in_this_thread();
    }
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->running_in_this_thread();
    }
    return running_its_loop(executor);
}

#endif

}  // namespace trevalo::upstream::detail

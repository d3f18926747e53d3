#pragma once

// Exceptions caught where none is expected. The data path reports its failures as values, so an
// exception that reaches one of the catch-alls keeping a connection, a stream or a worker thread
// alive is a bug; reporting it makes the bug visible instead of silent.

#include <cstdint>
#include <exception>
#include <string_view>

namespace trevalo::diag {

// Logs `error` once at ERROR under `target` as "Unexpected exception in {where}: {what}" and
// counts it. The operation_aborted with which Asio ends a cancelled operation or coroutine is the
// normal end of abandoned work: it is neither logged nor counted.
void report_exception(std::string_view target, std::string_view where,
                      const std::exception_ptr& error) noexcept;

// How many exceptions report_exception has counted in this process.
std::uint64_t unexpected_exception_count() noexcept;

}  // namespace trevalo::diag

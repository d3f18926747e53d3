/*
 * Sorts a caught exception by rethrowing it, drops cancellations and hands the rest to one helper,
 * which adds to a process-wide atomic total and logs.
 */
#include "diag/unexpected.hpp"

#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "diag/log.hpp"

namespace trevalo::diag {

namespace {

std::atomic<std::uint64_t>& counter() noexcept {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

void report(std::string_view target, std::string_view where, std::string_view what) noexcept {
    // Counted before logging, so the total grows even when the filter drops the line.
    counter().fetch_add(1, std::memory_order_relaxed);
    TREVALO_LOG_ERROR(target, "Unexpected exception in {}: {}", where, what);
}

}  // namespace

void report_exception(std::string_view target, std::string_view where,
                      const std::exception_ptr& error) noexcept {
    if (!error) return;
    try {
        // Rethrowing recovers the type. The system_error handler must stay ahead of its base
        // std::exception, or cancellations would be counted too.
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Asio's operation_aborted is ECANCELED, which compares equal to this condition.
        if (e.code() == boost::system::errc::operation_canceled) return;
        report(target, where, e.what());
    } catch (const std::exception& e) {
        report(target, where, e.what());
    } catch (...) {
        report(target, where, "unknown exception");
    }
}

std::uint64_t unexpected_exception_count() noexcept {
    return counter().load(std::memory_order_relaxed);
}

}  // namespace trevalo::diag

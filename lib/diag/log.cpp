#include "diag/log.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "diag/detail/state.hpp"
#include "diag/line.hpp"

namespace trevalo::diag {

namespace detail {

namespace {

// Writers swap the state under the lock and bump the version; readers
// compare the version with the copy their thread cached and take the lock
// only when it moved, so the usual check is one atomic load.
struct Facility {
    std::shared_mutex mutex;
    std::shared_ptr<const State> state;
    std::atomic<std::uint64_t> version{1};
};

Facility& facility() {
    // Never destroyed: threads may still log while static objects are torn down.
    static Facility* const kInstance = new Facility;
    return *kInstance;
}

struct CachedState {
    std::uint64_t version = 0;
    std::shared_ptr<const State> state;
};

const std::shared_ptr<const State>& current() noexcept {
    thread_local CachedState cache;
    Facility& f = facility();
    if (cache.version != f.version.load(std::memory_order_acquire)) {
        // Released after the lock, in case it takes the last sink with it.
        std::shared_ptr<const State> retired;
        std::shared_lock lock(f.mutex);
        retired = std::exchange(cache.state, f.state);
        cache.version = f.version.load(std::memory_order_relaxed);
    }
    return cache.state;
}

// Replaces the state of `installation` via `change`, or fails when that
// installation is no longer the active one.
template <typename Change>
std::expected<void, ReloadError> update_installation(const Installation* installation,
                                                     Change change) {
    Facility& f = facility();
    std::shared_ptr<const State> retired;
    std::unique_lock lock(f.mutex);
    if (!f.state || f.state->installation.get() != installation) {
        return std::unexpected(ReloadError{"the logging facility is not installed"});
    }
    auto next = std::make_shared<State>(*f.state);
    change(*next);
    retired = std::exchange(f.state, std::move(next));
    f.version.fetch_add(1, std::memory_order_release);
    return {};
}

}  // namespace

std::shared_ptr<const State> acquire(Level level, std::string_view target) noexcept {
    const auto& state = current();
    if (state && state->filter.enabled(level, target)) return state;
    return nullptr;
}

bool is_enabled(Level level, std::string_view target) noexcept {
    const auto& state = current();
    return state && state->filter.enabled(level, target);
}

std::shared_ptr<const State> exchange(std::shared_ptr<const State> next) {
    Facility& f = facility();
    std::unique_lock lock(f.mutex);
    std::swap(f.state, next);
    f.version.fetch_add(1, std::memory_order_release);
    return next;
}

}  // namespace detail

std::expected<void, ReloadError> ReloadHandle::reload(Filter filter) const {
    const auto installation = installation_.lock();
    if (!installation) return std::unexpected(ReloadError{"the logging facility is not installed"});
    return detail::update_installation(
        installation.get(), [&](detail::State& state) { state.filter = std::move(filter); });
}

ReloadHandle install(Filter filter, std::shared_ptr<Sink> sink) {
    auto installation = std::make_shared<const detail::Installation>();
    ReloadHandle handle(installation);
    detail::exchange(std::make_shared<const detail::State>(
        detail::State{std::move(filter), std::move(sink), std::move(installation)}));
    return handle;
}

ReloadHandle install_from_env() {
    return install(Filter::from_env(), LineSink::stdout_from_env());
}

void uninstall() {
    detail::exchange(nullptr);
}

bool enabled(Level level, std::string_view target) noexcept {
    return detail::is_enabled(level, target);
}

EventBuilder::EventBuilder(Level level, std::string_view target) noexcept
    : state_(detail::acquire(level, target)), level_(level), target_(target) {}

void EventBuilder::emit(std::string_view message) noexcept {
    const Event event{
        .time = std::chrono::system_clock::now(),
        .level = level_,
        .target = target_,
        .message = message,
        .fields = fields_,
        .span = span_,
    };
    try {
        state_->sink->write(event);
    } catch (...) {
        // A sink that fails loses this line, nothing more.
    }
}

}  // namespace trevalo::diag

#pragma once

// The process-wide logging facility: install it once at start-up, then log
// through the macros below from any thread.
//
//   TREVALO_LOG_INFO(kLogTarget, "Loaded {} models", count);
//   TREVALO_EVENT(Level::Debug, kHttpTraceTarget)
//       .in(span)
//       .field("status", 200)
//       .msg("finished processing request");
//
// A disabled event costs one filter check: its fields and message arguments
// are not even evaluated.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/event.hpp"
#include "diag/field.hpp"
#include "diag/filter.hpp"
#include "diag/level.hpp"
#include "diag/span.hpp"
#include "text/search.hpp"

namespace trevalo::diag {

namespace detail {
struct State;
struct Installation;
}  // namespace detail

struct ReloadError {
    std::string message;
};

// Replaces the active filter of the installation it came from, for every
// thread at once. Copies share that installation; a default-made handle, or
// one whose installation was replaced or removed, reports an error.
class ReloadHandle {
  public:
    ReloadHandle() = default;

    std::expected<void, ReloadError> reload(Filter filter) const;

  private:
    friend ReloadHandle install(Filter filter, std::shared_ptr<Sink> sink);
    friend class ScopedCapture;

    explicit ReloadHandle(std::weak_ptr<const detail::Installation> installation) noexcept
        : installation_(std::move(installation)) {}

    std::weak_ptr<const detail::Installation> installation_;
};

// Makes `filter` and `sink` the process-wide facility, replacing any earlier
// installation (whose reload handles stop working).
ReloadHandle install(Filter filter, std::shared_ptr<Sink> sink);

// Start-up form: the filter from `TREVALO_LOG` and the line writer on
// standard output, with colour unless `NO_COLOR` is non-empty.
ReloadHandle install_from_env();

// Turns logging off; events are dropped until the next installation.
void uninstall();

// Whether an event of this level and target would be written now.
bool enabled(Level level, std::string_view target) noexcept;

// Collects one event; made by TREVALO_EVENT only when the event is enabled.
class EventBuilder {
  public:
    EventBuilder(Level level, std::string_view target) noexcept;
    EventBuilder(Level level, const char* target) noexcept
        : EventBuilder(level, std::string_view(target)) {}
    // The target is kept as a view until the statement ends; a temporary
    // string would be gone by then.
    EventBuilder(Level level, std::string&& target) = delete;
    EventBuilder(const EventBuilder&) = delete;
    EventBuilder& operator=(const EventBuilder&) = delete;
    ~EventBuilder() = default;

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Writes the event inside `span` (which must outlive the statement).
    EventBuilder& in(const Span& span) noexcept {
        span_ = span.node();
        return *this;
    }

    template <typename T>
    EventBuilder& field(std::string_view name, const T& value) noexcept {
        try {
            if (fields_.empty()) fields_.reserve(kUsualFields);
            fields_.push_back(Field{std::string(name), render_value(value)});
        } catch (...) {
            // Losing a field beats failing the caller over a log line.
        }
        return *this;
    }

    // Formats the message and writes the event.
    template <typename... Args>
    void msg(fmt::format_string<Args...> format, Args&&... args) noexcept {
        try {
            if constexpr (sizeof...(Args) == 0) {
                // A message without arguments is its own text unless it escapes a brace.
                const fmt::string_view view = format;
                const char* const end = view.data() + view.size();
                if (text::find_first<kBraces>(view.data(), end) == end) {
                    return emit(std::string_view(view.data(), view.size()));
                }
            }
            emit(fmt::format(format, std::forward<Args>(args)...));
        } catch (...) {
            // Same as above: logging never throws into its caller.
        }
    }

  private:
    // Room for the fields of a usual event, so that the list does not grow field by field.
    static constexpr std::size_t kUsualFields = 4;
    static constexpr text::ByteClass kBraces{.named = {'{', '}'}, .named_count = 2};

    void emit(std::string_view message) noexcept;

    std::shared_ptr<const detail::State> state_;
    Level level_;
    std::string_view target_;
    const SpanNode* span_ = nullptr;
    std::vector<Field> fields_;
};

}  // namespace trevalo::diag

// Starts an event; continue with `.in(span)`, `.field(name, value)` and end
// with `.msg(format, args...)`. Written as an if/else so that the rest of the
// statement is skipped when the event is disabled.
#define TREVALO_EVENT(level, target)                                          \
    if (::trevalo::diag::EventBuilder trevalo_diag_event_{(level), (target)}; \
        !trevalo_diag_event_) {                                               \
    } else                                                                    \
        trevalo_diag_event_

#define TREVALO_LOG_ERROR(target, ...) \
    TREVALO_EVENT(::trevalo::diag::Level::Error, target).msg(__VA_ARGS__)
#define TREVALO_LOG_WARN(target, ...) \
    TREVALO_EVENT(::trevalo::diag::Level::Warn, target).msg(__VA_ARGS__)
#define TREVALO_LOG_INFO(target, ...) \
    TREVALO_EVENT(::trevalo::diag::Level::Info, target).msg(__VA_ARGS__)
#define TREVALO_LOG_DEBUG(target, ...) \
    TREVALO_EVENT(::trevalo::diag::Level::Debug, target).msg(__VA_ARGS__)
#define TREVALO_LOG_TRACE(target, ...) \
    TREVALO_EVENT(::trevalo::diag::Level::Trace, target).msg(__VA_ARGS__)

#pragma once

// Test support: record events instead of printing them, so tests of any
// module can assert what was logged.
//
//   diag::ScopedCapture capture;                 // everything, every level
//   run_the_code();
//   EXPECT_TRUE(capture.contains("Loaded 3 models"));

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/event.hpp"
#include "diag/field.hpp"
#include "diag/filter.hpp"
#include "diag/level.hpp"
#include "diag/log.hpp"

namespace trevalo::diag {

struct CapturedSpan {
    std::string name;
    std::vector<Field> fields;

    friend bool operator==(const CapturedSpan&, const CapturedSpan&) = default;
};

struct CapturedEvent {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::vector<CapturedSpan> spans;  // outermost first
    std::string line;                 // as the line writer prints it, without colour

    // The value of the first field called `name`.
    std::optional<std::string_view> field(std::string_view name) const;
};

class CaptureSink final : public Sink {
  public:
    void write(const Event& event) override;

    // A copy of what was recorded so far, oldest first.
    std::vector<CapturedEvent> events() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

// Installs a capturing sink for its lifetime and then puts back whatever was
// installed before. The facility is process-wide: do not nest captures on
// different threads.
class ScopedCapture {
  public:
    explicit ScopedCapture(Filter filter = Filter::at_level(LevelFilter::Trace));
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<CapturedEvent> events() const { return sink_->events(); }
    void clear() { sink_->clear(); }
    // Whether some recorded message equals `message`.
    bool contains(std::string_view message) const;

    // Replaces this capture's filter, like the start-up handle does.
    const ReloadHandle& reload_handle() const noexcept { return handle_; }

  private:
    std::shared_ptr<CaptureSink> sink_;
    ReloadHandle handle_;
    std::shared_ptr<const detail::State> previous_;
};

}  // namespace trevalo::diag

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "diag/event.hpp"

namespace trevalo::diag {

// One event as one line, without the line break:
//   2026-12-16T01:02:03.456789Z  INFO request{method=POST}: target: message a=1
// UTC time with microseconds, the level right-aligned in five columns, the
// enclosing spans outermost first, the target, the message and the fields.
// Control characters in texts are escaped, so an event is always one line.
std::string format_line(const Event& event, bool colour);

// RFC 3339 in UTC with microseconds and "Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// `NO_COLOR` unset or empty.
bool colour_from_env();

// Gathers the lines that a thread running an event loop writes through a LineSink while the loop
// runs the work that is ready, and hands them to the kernel together once that is done: a write
// call for many lines instead of one for each. A worker holds one for as long as it runs its
// loop; a thread without one writes each line at once. A warning or an error goes out at once,
// after the lines gathered before it, so one thread's lines keep their order and a failure's
// lines never wait. Each write is at most PIPE_BUF bytes and ends at a line's end, so a pipe
// takes every line whole, as it does without a batch.
class LineBatch {
  public:
    // Lines gathered at most before they go out without waiting for the flush.
    static constexpr std::size_t kHeldAtMost = 64 * 1024;

    // `schedule_flush` runs on this thread when the batch takes a line while empty; it must make
    // flush() run on this thread once the work ready now has run (posting flush() to the loop
    // does). The batch is this thread's until it is destroyed, which writes what it still holds.
    explicit LineBatch(std::function<void()> schedule_flush);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // Writes the gathered lines.
    void flush() noexcept;

  private:
    friend class LineSink;

    // This thread's batch, or null.
    static LineBatch* current() noexcept;
    // The text to append a line for `fd` to; what was gathered for another descriptor goes out
    // first.
    std::string& lines_for(int fd) noexcept;
    // After a line was appended: out at once when `urgent` or when too much is held, else a
    // flush scheduled if none is.
    void added(bool urgent) noexcept;

    std::function<void()> schedule_flush_;
    std::string lines_;
    int fd_ = -1;
    bool flush_scheduled_ = false;
    LineBatch* replaced_;
};

// Writes each event as one line to a file descriptor it does not own: the line is made in a
// buffer of the writing thread and handed to the kernel in one write call, with no lock, so
// threads never wait for one another here. A line stays whole while the kernel takes it in one
// piece: POSIX promises that for a pipe up to PIPE_BUF (4096 bytes on Linux), and Linux keeps a
// write to a regular file or a terminal whole at any size. A longer line into a pipe or socket
// that fills up is taken in pieces, and a reader may then find other threads' lines between the
// pieces: all of its bytes arrive, in order, but not contiguously. Write errors lose the line.
// On a thread that holds a LineBatch the line joins the batch instead.
class LineSink final : public Sink {
  public:
    LineSink(int fd, bool colour) noexcept : fd_(fd), colour_(colour) {}

    // Standard output, colour as `colour_from_env` says.
    static std::shared_ptr<LineSink> stdout_from_env();

    void write(const Event& event) override;

  private:
    int fd_;
    bool colour_;
};

}  // namespace trevalo::diag

#pragma once

#include <chrono>
#include <memory>
#include <string>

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

// Writes each event as one line to a file descriptor it does not own: the line is made in a
// buffer of the writing thread and handed to the kernel in one write call, with no lock, so
// threads never wait for one another here. A line stays whole while the kernel takes it in one
// piece: POSIX promises that for a pipe up to PIPE_BUF (4096 bytes on Linux), and Linux keeps a
// write to a regular file or a terminal whole at any size. A longer line into a pipe or socket
// that fills up is taken in pieces, and a reader may then find other threads' lines between the
// pieces: all of its bytes arrive, in order, but not contiguously. Write errors lose the line.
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

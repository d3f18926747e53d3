#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace trevalo::config {

// A failure of start-up or of a file operation: what was being done, and why it failed, from the
// outermost reason to the innermost. Callers that report "the error's text" use message() alone;
// the start-up entry prints the whole chain with render_error_report().
class ContextError {
  public:
    explicit ContextError(std::string message, std::vector<std::string> causes = {});

    // The error of a failed system call, described by the system's text and nothing else.
    static ContextError from_system(std::error_code ec);

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // This error becomes the first cause of a new one whose message is `context`.
    [[nodiscard]] ContextError wrap(std::string context) const&;
    [[nodiscard]] ContextError wrap(std::string context) &&;

    bool operator==(const ContextError&) const = default;

  private:
    std::string message_;
    std::vector<std::string> causes_;
};

// "Error: {message}", then, when there are causes, a blank line, "Caused by:" and one line per
// cause: a single cause indented by four blanks, several numbered from 0 in five right-aligned
// columns. Ends with a line break.
std::string render_error_report(const ContextError& error);

}  // namespace trevalo::config

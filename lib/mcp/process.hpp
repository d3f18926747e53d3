#pragma once

// Child processes of the MCP manager: a program started with its standard input and output on
// pipes and its standard error on the null device, and the handle that ends it.

#include <sys/types.h>

#include <expected>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace trevalo::mcp {

// One open descriptor, closed when the owner goes.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// A started child until its exit status is collected. Whoever lets go of a child that was not
// collected ends it first (kill), so no child outlives its handle, nor stays a zombie.
class ChildProcess {
  public:
    ChildProcess() noexcept = default;
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            kill();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { kill(); }

    // The process id; -1 once the exit status was collected.
    pid_t pid() const noexcept { return pid_; }

    // Unless the exit status was collected: SIGKILL, then waits for the end and collects it.
    // Failures are ignored; a second call does nothing.
    void kill() noexcept;

  private:
    pid_t pid_ = -1;
};

struct SpawnedChild {
    ChildProcess process;
    // The write end of the child's standard input, non-blocking.
    UniqueFd input;
    // The read end of the child's standard output, non-blocking.
    UniqueFd output;
};

// Starts `command` (a path when it holds "/", else looked up on the PATH that `env` gives, or the
// gateway's own) with argument zero the command and then `args`, in the gateway's environment
// with `env` laid over it, in the gateway's working directory. The child holds descriptors 0, 1
// and 2 only, has no signal blocked, the default action for SIGPIPE, and is sent SIGKILL when the
// thread that started it ends. The error is the system's (EINVAL for a NUL byte in the command,
// an argument or a variable, or a variable name that is empty or holds "=").
std::expected<SpawnedChild, std::error_code> spawn_child(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env);

}  // namespace trevalo::mcp

#pragma once

// The scriptable MCP tool server of tools/fake_mcp as the tests start it, and what they read
// back from it: the file it reports its arguments, environment and process id to, the lines it
// recorded, and whether its process is gone. TREVALO_FAKE_MCP is the program's path.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace trevalo::testing {

inline const std::string kFakeMcp = TREVALO_FAKE_MCP;

// An executable shell script at `path` that runs the fake with `args`, then its own arguments.
inline void write_fake_script(const std::filesystem::path& path,
                              const std::vector<std::string>& args) {
    std::string script = "#!/bin/sh\nexec '" + kFakeMcp + "'";
    for (const std::string& arg : args) script += " '" + arg + "'";
    write_text(path, script + " \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// What the fake wrote with --report: {"args": [...], "env": {...}, "pid": N}.
inline nlohmann::json read_report(const std::filesystem::path& path) {
    const std::string text = read_text(path);
    if (text.empty()) throw std::runtime_error("no report at " + path.string());
    return nlohmann::json::parse(text);
}

inline pid_t reported_pid(const std::filesystem::path& report) {
    return read_report(report).at("pid").get<pid_t>();
}

// Ended and collected by its parent: no process of that id is left, not even a zombie.
inline bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until the process (any process, not only a child of the test) has ended; false after 30 s,
// a guard against a stuck run that no test relies on.
inline bool wait_for_exit(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, 30'000)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return ready > 0;
}

// The descriptors a process holds, from /proc.
inline std::set<int> open_descriptors(pid_t pid) {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                                 std::to_string(pid) / "fd")) {
        out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// A named pipe for the fake's --record: the test holds it open for reading and writing, so the
// fake's open never waits, and reads the lines as the fake receives them.
class RecordPipe {
  public:
    explicit RecordPipe(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open of the record pipe failed");
    }
    RecordPipe(const RecordPipe&) = delete;
    RecordPipe& operator=(const RecordPipe&) = delete;
    ~RecordPipe() { ::close(fd_); }

    const std::filesystem::path& path() const noexcept { return path_; }

    // Blocks until `count` more lines have arrived; returns them.
    std::string read_lines(std::size_t count) {
        std::string out;
        while (count > 0) {
            char byte = 0;
            const ssize_t got = ::read(fd_, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::runtime_error("record pipe closed");
            out += byte;
            if (byte == '\n') --count;
        }
        return out;
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace trevalo::testing

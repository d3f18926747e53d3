#pragma once

// The real server binary as a child process: a private home, socket directory and working
// directory under a temporary folder, its log lines read from a pipe as they come.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/http/harness.hpp"

namespace trevalo::e2e {

namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::Reply;
using http::testing::TempDir;

// A folder laid out for one server process: home/, sockets/, work/ (its working directory, with
// an empty .env so that no file above it is read) and models.yml (no models).
class Sandbox {
  public:
    Sandbox() {
        fs::create_directories(home());
        fs::create_directories(work());
        std::ofstream(work() / ".env").flush();
        std::ofstream(models()) << "models: {}\n";
    }
    fs::path root() const { return dir_.path(); }
    fs::path home() const { return root() / "home"; }
    fs::path sockets() const { return root() / "sockets"; }
    fs::path work() const { return root() / "work"; }
    fs::path models() const { return root() / "models.yml"; }
    std::string rpc_socket() const { return (sockets() / "nimbra_trevalo/rpc.sock").string(); }
    std::string rest_socket() const { return (sockets() / "nimbra_trevalo/rest.sock").string(); }

    // The variables the server starts with; tests add or drop some before starting it. The
    // sanitizers' options pass through, so that a sanitized server reads the same suppressions
    // and exit rules as the test that starts it.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> variables{
            {"HOME", home().string()},
            {"NIMBRA_SOCKET_DIR", sockets().string()},
            {"MODELS_CONFIG_PATH", models().string()},
            {"TREVALO_LOG", "nimbra_trevalo_server=info"},
            {"NO_COLOR", "1"},
            {"PATH", "/usr/bin:/bin"},
        };
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) variables.emplace(name, value);
        }
        return variables;
    }

  private:
    TempDir dir_;
};

// The server's program path, arguments and environment as exec wants them, built before the
// child starts (a forked child may only make async-signal-safe calls).
struct ChildCommand {
    explicit ChildCommand(const std::map<std::string, std::string>& environment) {
        for (const auto& [name, value] : environment) vars.push_back(name + "=" + value);
        for (auto& var : vars) envp.push_back(var.data());
        envp.push_back(nullptr);
        argv = {program.data(), nullptr};
    }
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;

    std::string program = TREVALO_SERVER_BINARY;
    std::vector<std::string> vars;
    std::vector<char*> envp;
    std::vector<char*> argv;
};

// How the child is started, beyond its environment.
struct SpawnOptions {
    // RLIMIT_NOFILE (soft and hard) of the server, set in the child before exec.
    std::optional<rlim_t> open_files_limit;
};

class ServerProcess {
  public:
    ServerProcess(const Sandbox& sandbox, const std::map<std::string, std::string>& environment,
                  const SpawnOptions& options) {
        if (!options.open_files_limit) {
            start_spawned(sandbox, environment);
        } else {
            start_forked(sandbox, environment, *options.open_files_limit);
        }
    }
    ServerProcess(const Sandbox& sandbox, const std::map<std::string, std::string>& environment) {
        start_spawned(sandbox, environment);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }

  private:
    void start_spawned(const Sandbox& sandbox,
                       const std::map<std::string, std::string>& environment) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, sandbox.work().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The server starts with the three standard streams only, whatever the test inherited.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        ChildCommand command(environment);
        const int spawned = ::posix_spawn(&pid_, command.program.c_str(), &actions, nullptr,
                                          command.argv.data(), command.envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
        if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    }

    // posix_spawn cannot set a resource limit: fork, and only async-signal-safe calls in the
    // child, since the test process may run threads.
    void start_forked(const Sandbox& sandbox, const std::map<std::string, std::string>& environment,
                      rlim_t files) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        ChildCommand command(environment);
        const std::string work = sandbox.work().string();
        const rlimit limit{files, files};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::chdir(work.c_str()) != 0 || in < 0 ||
                ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
                ::_exit(127);
            }
            ::close_range(3, ~0U, 0);
            ::execve(command.program.c_str(), command.argv.data(), command.envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }

  public:
    // Reads log lines until one contains `text`; false when the output ends first.
    bool wait_for_line(std::string_view text) { return wait_for_line_from(0, text).has_value(); }

    // The index of the first line from `from` on that contains `text`, reading as needed;
    // nothing when the output ends first.
    std::optional<std::size_t> wait_for_line_from(std::size_t from, std::string_view text) {
        for (std::size_t i = from;; ++i) {
            while (i >= lines_.size()) {
                if (!read_more()) return std::nullopt;
            }
            if (lines_[i].find(text) != std::string::npos) return i;
        }
    }

    // Started and serving: both socket lines are out.
    bool wait_until_serving() { return wait_for_line("REST socket: unix:"); }

    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const noexcept { return pid_; }

    // Reads the rest of both outputs and returns the exit status; a process ended by a signal
    // gives 128 plus the signal's number, as a shell reports it.
    int wait_exit() {
        while (read_more()) {
        }
        if (timed_out_) ::kill(pid_, SIGKILL);
        char block[4096];
        for (ssize_t got; (got = read_guarded(stderr_, block, sizeof(block))) > 0;) {
            stderr_text_.append(block, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Log lines with the time stamp and level cut off: "nimbra_trevalo_server: Loaded ...".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            const auto target = line.find("nimbra_trevalo_server");
            if (target != std::string::npos) out.push_back(line.substr(target));
        }
        return out;
    }
    const std::vector<std::string>& lines() const noexcept { return lines_; }
    const std::string& error_output() const noexcept { return stderr_text_; }

  private:
    // Reads what the pipe holds, after at most 30 s of silence: a guard against a stuck run,
    // which no test relies on.
    ssize_t read_guarded(int fd, char* buffer, std::size_t size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) {
            timed_out_ = true;
            return -1;
        }
        return ::read(fd, buffer, size);
    }

    bool read_more() {
        char block[4096];
        const ssize_t got = read_guarded(stdout_, block, sizeof(block));
        if (got <= 0) return false;
        partial_.append(block, static_cast<std::size_t>(got));
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::optional<int> status_;
    bool timed_out_ = false;
    std::string partial_;
    std::vector<std::string> lines_;
    std::string stderr_text_;
};

// One request on a connection of its own.
inline std::optional<Reply> request(const std::string& socket, std::string_view raw) {
    Client client(socket);
    client.send(raw);
    return client.read_reply(raw.starts_with("HEAD "));
}

inline std::string get(std::string_view path, std::string_view headers = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n";
}

// Resident memory of a process in KiB (VmRSS), from /proc; 0 when it cannot be read.
inline std::uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

}  // namespace trevalo::e2e

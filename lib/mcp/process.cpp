/*
 * Starts a program with pipes on its standard input and output, and ends it again. spawn_child
 * builds an ExecPlan, opens the pipes and forks; the child runs exec_child while the parent waits
 * on a third pipe, which either closes at exec or delivers an error number. Whatever needs memory
 * is prepared before the fork. UniqueFd and ChildProcess own the descriptors and the process, so
 * early returns release both.
 */
#include "mcp/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace trevalo::mcp {

namespace {

// Call it directly after the failed call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// exec takes C strings, so text after a NUL would be lost without notice.
bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Everything the child needs, built before the fork: a forked child of a threaded process may
// only make async-signal-safe calls, so it allocates nothing.
struct ExecPlan {
    std::vector<std::string> candidates;
    std::vector<std::string> arguments;
    std::vector<std::string> variables;
    // argv and envp point into arguments and variables. Moving the plan keeps those pointers good,
    // as a moved vector hands over its buffer; copying it or changing the strings would not.
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Lists the paths to try, in order. For "x" and a PATH of "/a::/b" they are "/a/x", "x" and
// "/b/x". An empty command gives none, which exec_child reports as ENOENT.
std::vector<std::string> search_path(const std::string& command,
                                     const std::map<std::string, std::string>& env) {
    if (command.find('/') != std::string::npos) return {command};
    if (command.empty()) return {};
    std::string path;
    if (const auto given = env.find("PATH"); given != env.end()) {
        path = given->second;
    } else if (const char* own = std::getenv("PATH")) {
        path = own;
    } else {
        path = "/bin:/usr/bin";
    }
    std::vector<std::string> candidates;
    std::string_view rest = path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry is the working directory.
        candidates.push_back(dir.empty() ? command : std::string(dir) + "/" + command);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return candidates;
}

std::expected<ExecPlan, std::error_code> plan(const std::string& command,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env) {
    const auto invalid = std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (holds_nul(command)) return invalid;
    if (std::ranges::any_of(args, holds_nul)) return invalid;
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
            holds_nul(value)) {
            return invalid;
        }
    }
    ExecPlan out;
    out.candidates = search_path(command, env);
    out.arguments.push_back(command);
    out.arguments.insert(out.arguments.end(), args.begin(), args.end());
    // Holds what is still to be placed. With HOME=/h and LOG=info in the gateway and LOG=warn and
    // X=1 given, the result is HOME=/h, LOG=warn, X=1: LOG is replaced in its place, X is added
    // after the loop.
    std::map<std::string, std::string> added = env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        const auto name = std::string(variable.substr(0, variable.find('=')));
        const auto replaced = added.find(name);
        if (replaced == added.end()) {
            out.variables.emplace_back(variable);
        } else {
            out.variables.push_back(name + "=" + replaced->second);
            added.erase(replaced);
        }
    }
    for (const auto& [name, value] : added) out.variables.push_back(name + "=" + value);
    // Pointers are taken only once both vectors are complete, since growth could move the strings.
    // execve needs the closing null pointers.
    for (auto& argument : out.arguments) out.argv.push_back(argument.data());
    out.argv.push_back(nullptr);
    for (auto& variable : out.variables) out.envp.push_back(variable.data());
    out.envp.push_back(nullptr);
    return out;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int ends[2];
    // The flag is set in the same call that opens the pipe, so a program started meanwhile by
    // another thread cannot inherit an end.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// In the forked child: reports `error` to the parent and ends.
[[noreturn]] void fail_in_child(int report, int error) {
    // _exit, not exit: the gateway's exit handlers and buffered output, copied by the fork, must
    // not run or be written a second time.
    while (::write(report, &error, sizeof(error)) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the forked child, from fork to exec. Only async-signal-safe calls.
[[noreturn]] void exec_child(const ExecPlan& plan, int in, int out, int null, int report,
                             pid_t parent) {
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset here.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    // Dies with the gateway; a gateway that died before this line was reached is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report, errno);
    if (::getppid() != parent) ::_exit(127);

    int sources[3] = {in, out, null};
    for (int& fd : sources) {
        // A source among 0-2 would be overwritten by an earlier dup2: move it above first.
        if (fd <= 2 && (fd = ::fcntl(fd, F_DUPFD, 3)) < 0) fail_in_child(report, errno);
    }
    // dup2 clears close-on-exec on the copy, so 0 to 2 stay open in the program.
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(sources[target], target) < 0) fail_in_child(report, errno);
    }
    // Everything else closes at exec, whatever its flag (the report pipe included).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit{};
        // Used when close_range fails: every number below the soft limit is marked, or below 65536
        // if the limit is unknown or infinite.
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 65536;
        for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }

    // As execvp: the first candidate that runs; EACCES is kept when no later one is found.
    int error = ENOENT;
    bool denied = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        error = errno;
        if (error == EACCES) {
            // If "/a/x" may not be executed and "/b/x" does not exist, the report is EACCES, not
            // the later ENOENT.
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            // Another error means that something was found but could not be run, so the search
            // ends with that error.
            break;
        }
    }
    fail_in_child(report, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

std::error_code set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The flags are read first so that the others are kept.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
    return {};
}

}  // namespace

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ChildProcess::kill() noexcept {
    // Also keeps 0 and -1 away from the system call, where they would mean the process group and
    // every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::expected<SpawnedChild, std::error_code> spawn_child(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env) {
    auto exec = plan(command, args, env);
    if (!exec) return std::unexpected(exec.error());
    auto input = make_pipe();
    if (!input) return std::unexpected(input.error());
    auto output = make_pipe();
    if (!output) return std::unexpected(output.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return std::unexpected(last_error());

    // Read before the fork, so the child can tell whether its parent is still the gateway.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_error());
    if (pid == 0) {
        exec_child(*exec, input->read.get(), output->write.get(), null.get(), report->write.get(),
                   parent);
    }
    // Owned from here on: each early return below kills the child and collects it.
    ChildProcess child(pid);
    // The parent's copies must go before the read below: with its own report end open it would
    // never see the end of the pipe, and with the output end open it would never see the child's
    // output end.
    input->read.reset();
    output->write.reset();
    report->write.reset();
    null.reset();

    // The report pipe closes at exec; an error number on it means the program did not start.
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof(error)) {
        const ssize_t n =
            ::read(report->read.get(), reinterpret_cast<char*>(&error) + got, sizeof(error) - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the pipe closed with no error number, as it does when exec succeeds.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof(error)) {
        return std::unexpected(std::error_code(error, std::system_category()));
    }

    // Each pipe end has its own status flags, so the child's standard input and output stay
    // blocking.
    if (auto failed = set_nonblocking(input->write.get())) return std::unexpected(failed);
    if (auto failed = set_nonblocking(output->read.get())) return std::unexpected(failed);
    return SpawnedChild{std::move(child), std::move(input->write), std::move(output->read)};
}

}  // namespace trevalo::mcp

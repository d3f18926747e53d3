/*
 * Works out where the two Unix sockets live, frees each path for binding, and ties a bound
 * listener to the file it created. Both paths share one directory, chosen from the environment,
 * the account database or a fixed fallback. A caller runs prepare_socket_path before bind_socket,
 * since binding fails while a file is still at the path. bind_socket records the new file's device
 * and inode, which SocketFile::remove later compares before it deletes anything.
 */
#include "sockets.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "text/utf8.hpp"

namespace trevalo::server {

namespace {

// A value that is not valid UTF-8 counts as unset, so the choice falls through to the next source.
std::optional<std::string_view> utf8_or_none(std::optional<std::string_view> value) {
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// The view points into the environment itself, so it must not be kept across a setenv of the same
// variable.
std::optional<std::string_view> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::optional<std::string> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles until it does. The entry's strings
    // lie in that buffer, hence the copy on return.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

std::string socket_file(std::string_view name) {
    return join_path(join_path(socket_dir(), "nimbra_trevalo"), name);
}

// Whether a server accepts connections on the socket at `path`. A refused connection is a socket
// file left behind by a process that is gone.
bool server_answers(const std::string& path) {
    sockaddr_un address{};
    // A path that fills sun_path completely would leave no room for the final zero byte, which the
    // zeroed struct otherwise supplies.
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking, so a full backlog yields EAGAIN at once instead of holding up start-up.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // EAGAIN: a listener whose backlog is full, which is a live server too.
    const bool answers = result == 0 || errno == EAGAIN;
    ::close(fd);
    return answers;
}

}  // namespace

std::string join_path(std::string_view left, std::string_view right) {
    std::string joined(left);
    if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
    joined += right;
    return joined;
}

std::string socket_dir_from(std::optional<std::string_view> nimbra_socket_dir,
                            std::optional<std::string_view> home,
                            std::optional<std::string_view> account_home) {
    if (const auto dir = utf8_or_none(nimbra_socket_dir)) return std::string(*dir);
    std::string_view base = "/tmp";
    if (const auto value = utf8_or_none(home)) {
        base = *value;
    } else if (account_home && !account_home->empty()) {
        base = *account_home;
    }
    // With a home of "/home/a" and no override this gives "/home/a/nimbra/var/sockets";
    // socket_file then appends "nimbra_trevalo" and the file name.
    return join_path(base, "nimbra/var/sockets");
}

std::string socket_dir() {
    const auto dir = env_value("NIMBRA_SOCKET_DIR");
    const auto home = env_value("HOME");
    // Either value outranks the account's home, so the account lookup is skipped when it could not
    // change the result.
    if (utf8_or_none(dir) || utf8_or_none(home)) return socket_dir_from(dir, home, std::nullopt);
    const auto account = account_home();
    return socket_dir_from(dir, home, account);
}

std::string socket_path() {
    return socket_file("rpc.sock");
}

std::string rest_socket_path() {
    return socket_file("rest.sock");
}

std::expected<void, config::ContextError> prepare_socket_path(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(config::ContextError::from_system(ec));
    }
    struct stat status {};
    // lstat looks at a symbolic link itself, as unlink does, so a link's target is never deleted.
    // A directory is left in place.
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return {};
    if (S_ISSOCK(status.st_mode) && server_answers(path)) {
        return std::unexpected(config::ContextError(
            fmt::format("A running server still answers on {}; not taking it over", path)));
    }
    ::unlink(path.c_str());
    return {};
}

void SocketFile::remove() const noexcept {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0) return;
    // A path can be reused by another process after binding; a different device or inode means the
    // file there is not ours and stays.
    if (status.st_dev == device_ && status.st_ino == inode_) ::unlink(path_.c_str());
}

std::expected<BoundSocket, config::ContextError> bind_socket(
    const boost::asio::any_io_executor& executor, const std::string& path) {
    auto listener = http::bind_unix_listener(executor, path);
    if (!listener) return std::unexpected(config::ContextError::from_system(listener.error()));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::unexpected(
            config::ContextError::from_system(std::error_code(errno, std::system_category())));
    }
    return BoundSocket{std::move(*listener), SocketFile(path, status.st_dev, status.st_ino)};
}

}  // namespace trevalo::server

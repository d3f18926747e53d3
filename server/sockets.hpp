#pragma once

// Where the two Unix sockets live and how their files are prepared, bound and cleaned up.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "http/listener.hpp"

namespace trevalo::server {

// `left` and `right` with one "/" between them, unless `left` is empty or already ends with one.
std::string join_path(std::string_view left, std::string_view right);

// The socket directory from its inputs: `nimbra_socket_dir` (NIMBRA_SOCKET_DIR) as it stands
// when set and valid UTF-8; otherwise, joined with "nimbra/var/sockets", `home` (HOME) when set
// and valid UTF-8, even empty, else `account_home` when not empty, else "/tmp".
std::string socket_dir_from(std::optional<std::string_view> nimbra_socket_dir,
                            std::optional<std::string_view> home,
                            std::optional<std::string_view> account_home);

// The same from the process environment and the user database, read afresh on every call.
std::string socket_dir();
// The admin socket: {socket_dir}/nimbra_trevalo/rpc.sock.
std::string socket_path();
// The REST socket: {socket_dir}/nimbra_trevalo/rest.sock.
std::string rest_socket_path();

// Readies `path` for binding: creates its parent directory with every missing ancestor, then
// removes whatever non-directory file stands at the path (failures ignored). A socket there on
// which a server still answers is not taken over: that is an error naming the path.
std::expected<void, config::ContextError> prepare_socket_path(const std::string& path);

// The socket file a listener created. remove() deletes it only while the path still names that
// very file, so a process never deletes a socket another one has bound since.
class SocketFile {
  public:
    SocketFile(std::string path, dev_t device, ino_t inode)
        : path_(std::move(path)), device_(device), inode_(inode) {}

    const std::string& path() const noexcept { return path_; }
    // Failures are ignored: the file may be gone already.
    void remove() const noexcept;

  private:
    std::string path_;
    dev_t device_;
    ino_t inode_;
};

struct BoundSocket {
    http::UnixListener listener;
    SocketFile file;
};

// A listener bound at `path` (non-blocking, close-on-exec, largest backlog). Errors are the
// system's text without context.
std::expected<BoundSocket, config::ContextError> bind_socket(
    const boost::asio::any_io_executor& executor, const std::string& path);

}  // namespace trevalo::server

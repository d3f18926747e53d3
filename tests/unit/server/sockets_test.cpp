/*
 * Covers what the server settles before it listens: where its sockets live, how many worker
 * threads it gets, and whether a socket path is free to use. The pure functions are run over
 * tables of inputs. The path tests work on real files and Unix sockets in a temporary directory,
 * going from preparing a path to binding it and removing the file again.
 */
#include "sockets.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "integration/http/harness.hpp"
#include "runtime.hpp"

namespace trevalo::server {
namespace {

namespace fs = std::filesystem;
using http::testing::TempDir;
using Value = std::optional<std::string_view>;

// The first usable source wins, and a value that is not valid UTF-8 counts as unset, so the next
// one is tried. Empty values differ by source: an empty socket dir or home is still used and gives
// a relative path, while an empty account entry falls through to /tmp.
TEST(SocketDirTest, EnvironmentThenHomeThenAccountThenTmp) {
    const Value unset = std::nullopt;
    const struct {
        const char* name;
        Value socket_dir;
        Value home;
        Value account;
        std::string expected;
    } cases[] = {
        {"socket dir as it stands", "/run/app", "/home/u", "/home/acct", "/run/app"},
        {"no expansion", "~/x/$HOME", unset, unset, "~/x/$HOME"},
        {"empty socket dir is relative", "", "/home/u", unset, ""},
        {"home", unset, "/home/u", "/home/acct", "/home/u/nimbra/var/sockets"},
        {"home with a slash", unset, "/home/u/", unset, "/home/u/nimbra/var/sockets"},
        {"empty home still counts", unset, "", "/home/acct", "nimbra/var/sockets"},
        {"account", unset, unset, "/home/acct", "/home/acct/nimbra/var/sockets"},
        {"empty account entry", unset, unset, "", "/tmp/nimbra/var/sockets"},
        {"nothing", unset, unset, unset, "/tmp/nimbra/var/sockets"},
        {"invalid UTF-8 is ignored", "/run/\xff", "/home/u", unset, "/home/u/nimbra/var/sockets"},
        {"invalid home too", unset, "/home/\xc3", "/home/acct", "/home/acct/nimbra/var/sockets"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socket_dir_from(c.socket_dir, c.home, c.account), c.expected) << c.name;
    }
    EXPECT_EQ(join_path("", "nimbra_trevalo"), "nimbra_trevalo");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
    EXPECT_EQ(join_path("a", "b"), "a/b");
}

TEST(WorkerThreadsTest, AValidOverrideWinsElseOnePerProcessor) {
    // The fallback is asked for first and used as the expected value, so the table holds on a
    // machine with any number of processors. Overrides count from 1 to 1024; zero, 1025, signs,
    // spaces and trailing letters all give the fallback.
    const std::size_t processors = worker_thread_count(std::nullopt);
    EXPECT_GE(processors, 1u);
    const struct {
        Value value;
        std::size_t expected;
    } cases[] = {
        {"1", 1},           {"16", 16},           {"1024", 1024},
        {"0", processors},  {"1025", processors}, {"-2", processors},
        {"4x", processors}, {"", processors},     {" 4", processors},
    };
    for (const auto& c : cases) EXPECT_EQ(worker_thread_count(c.value), c.expected) << *c.value;
}

// A listening socket at `path`, as another running server would hold it.
int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so the path must be shorter than sun_path.
    // The caller owns the returned descriptor and has to close it.
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

TEST(PrepareSocketPathTest, CreatesTheDirectoryAndRemovesOnlyStaleFiles) {
    TempDir dir;
    // Missing ancestors are created.
    const std::string nested = (dir.path() / "a/b/nimbra_trevalo/rpc.sock").string();
    ASSERT_TRUE(prepare_socket_path(nested).has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/nimbra_trevalo"));

    // A regular file and a socket nobody listens on any more are removed.
    const std::string file = (dir.path() / "file.sock").string();
    std::ofstream(file) << "old";
    ASSERT_TRUE(prepare_socket_path(file).has_value());
    EXPECT_FALSE(fs::exists(file));
    const std::string stale = (dir.path() / "stale.sock").string();
    ::close(listen_at(stale));
    // Closing a Unix socket does not unlink its file, which is how a stale one comes about. This
    // confirms that there is something to remove.
    ASSERT_TRUE(fs::exists(stale));
    ASSERT_TRUE(prepare_socket_path(stale).has_value());
    EXPECT_FALSE(fs::exists(stale));

    // A directory stays (binding then fails).
    const std::string directory = (dir.path() / "dir.sock").string();
    fs::create_directory(directory);
    ASSERT_TRUE(prepare_socket_path(directory).has_value());
    EXPECT_TRUE(fs::is_directory(directory));

    // A socket a server still answers on is not taken over.
    const std::string live = (dir.path() / "live.sock").string();
    // The descriptor stays open until the checks are done; closed earlier, the socket would count
    // as stale and be removed.
    const int server = listen_at(live);
    const auto refused = prepare_socket_path(live);
    ASSERT_FALSE(refused.has_value());
    // The refusal has to name the path, so that whoever reads it knows which socket is in use.
    EXPECT_NE(refused.error().message().find(live), std::string::npos);
    EXPECT_TRUE(fs::exists(live));
    ::close(server);

    // A parent that is a regular file cannot become a directory.
    std::ofstream(dir.path() / "plain") << "x";
    const auto blocked =
        prepare_socket_path((dir.path() / "plain/nimbra_trevalo/rpc.sock").string());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().message().empty());
    EXPECT_TRUE(blocked.error().causes().empty());
}

// Two sockets are bound to the same path in turn, to show that each handle removes its own file
// and leaves the other's alone.
TEST(SocketFileTest, RemovesOnlyTheFileItBound) {
    TempDir dir;
    boost::asio::io_context io;
    const std::string path = (dir.path() / "rest.sock").string();
    auto first = bind_socket(io.get_executor(), path);
    ASSERT_TRUE(first.has_value());
    struct stat status {};
    // lstat looks at the entry itself and would not follow a symbolic link.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Close-on-exec keeps the listener from leaking into programs the process starts, where it
    // would hold the socket open.
    EXPECT_NE(::fcntl(first->listener.native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    // Bound again where a file stands: the system's error, without context.
    const auto taken = bind_socket(io.get_executor(), path);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message(),
              std::error_code(EADDRINUSE, std::system_category()).message());

    // Someone else's socket now stands at the path: it stays.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Unlinking freed the name although the first listener is still open, so this bind succeeds
    // and creates a new file.
    auto second = bind_socket(io.get_executor(), path);
    ASSERT_TRUE(second.has_value());
    // The path matches but the file there belongs to the second socket, so this call must leave it
    // in place.
    first->file.remove();
    EXPECT_TRUE(fs::exists(path));
    second->file.remove();
    EXPECT_FALSE(fs::exists(path));
    second->file.remove();  // already gone: nothing happens
}

}  // namespace
}  // namespace trevalo::server

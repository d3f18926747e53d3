/*
 * Reads whole files and replaces files by way of a temporary file and a rename. A replacement
 * resolves a symbolic link, creates directories if asked, fills and flushes a temporary file
 * beside the target, renames it over the target and flushes the directory. Two small owner classes
 * close the descriptor and unlink the temporary file on every early return, so the error paths
 * need no cleanup of their own. System failures come back as error codes taken from errno, which
 * must be read before another call can change it.
 */
#include "config/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

namespace trevalo::config {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::unexpected<FileWriteError> fail(WriteStage stage, std::error_code code) {
    return std::unexpected(FileWriteError{stage, code});
}

// The system would see such a path cut short at the NUL and open a different file.
bool holds_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now, so that a failure to close (which can report a lost write) is seen.
    std::error_code close() noexcept {
        // The member is set to -1 first, so the destructor does not close the same number again;
        // by then it could belong to another open file.
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

  private:
    int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::filesystem::path& path() const noexcept { return path_; }
    // An empty path tells the destructor that there is nothing left to unlink.
    void release() noexcept { path_.clear(); }

  private:
    std::filesystem::path path_;
};

std::error_code create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    // An empty path is the parent of a bare file name such as ".env" and means the working
    // directory, so there is nothing to create.
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
    // Parents are made first, since mkdir() creates one level at a time. The root is its own
    // parent, which ends the recursion.
    if (const auto parent = dir.parent_path(); parent != dir) {
        if (const auto parent_ec = create_private_dirs(parent)) return parent_ec;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const auto mkdir_ec = last_error();
    // Another process may have created the directory since the check above. That counts as
    // success, but a file of that name does not.
    if (mkdir_ec == std::errc::file_exists && !std::filesystem::is_directory(dir, ec)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    return mkdir_ec == std::errc::file_exists ? std::error_code{} : mkdir_ec;
}

std::filesystem::path resolve_link(const std::filesystem::path& target) {
    std::error_code ec;
    // symlink_status() looks at the link itself, where status() would follow it. Without this step
    // the rename would replace the link and not the file behind it.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) return target;
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : resolved;
}

std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        // write() may take fewer bytes than offered: if it takes 4 of 10, the next round offers
        // the remaining 6. A call interrupted by a signal before writing anything is repeated.
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
    const int raw = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return last_error();
    FileDescriptor fd(raw);
    // Some file systems cannot flush a directory; the rename is done either way.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
    return fd.close();
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    if (holds_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(last_error());
    FileDescriptor fd(raw);
    std::string content;
    char buffer[65536];
    for (;;) {
        // One read may return less than the buffer holds, so just a result of 0 marks the end of
        // the file.
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target_path,
                                                          std::string_view content,
                                                          const AtomicWriteOptions& options) {
    if (holds_nul(target_path)) {
        return fail(WriteStage::Open, std::make_error_code(std::errc::invalid_argument));
    }
    const auto target = resolve_link(target_path);
    const auto dir = target.parent_path();
    if (options.create_parent_dirs) {
        if (const auto ec = create_private_dirs(dir)) return fail(WriteStage::CreateDirectory, ec);
    }

    struct stat existing {};
    std::optional<struct stat> previous;
    // If stat() fails, `previous` stays empty and the target is treated as a new file.
    if (::stat(target.c_str(), &existing) == 0) previous = existing;
    mode_t create_mode = 0600;
    if (options.mode == FileModePolicy::KeepExisting) {
        // The mask drops the file-type bits, so 0100644 becomes 0644. A new file asks for 0666 and
        // open() applies the umask: with 022 it gets 0644.
        create_mode = previous ? (previous->st_mode & 07777) : 0666;
    }

    // Short enough that the temporary name stays within the file system's name limit.
    const auto stem = target.filename().string().substr(0, 128);
    std::random_device random;
    // Declared before the descriptor, so on an early return the descriptor is closed first and the
    // file unlinked after it.
    std::optional<TemporaryFile> temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 64 && raw < 0; ++attempt) {
        // Two 32-bit draws fill the 64 bits that are printed as 16 hex digits. With the longest
        // stem the name has 1 + 128 + 5 + 16 = 150 bytes.
        const auto suffix = (static_cast<std::uint64_t>(random()) << 32) | random();
        auto path = dir / fmt::format(".{}.tmp-{:016x}", stem, suffix);
        // The file must be in the target's directory, because rename() does not work across file
        // systems. O_EXCL makes open() fail if the name is taken, so no existing file is
        // overwritten; the loop then tries another suffix, up to 64 times.
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (raw >= 0) {
            temporary.emplace(std::move(path));
        } else if (errno != EEXIST) {
            return fail(WriteStage::Open, last_error());
        }
    }
    if (raw < 0) return fail(WriteStage::Open, std::make_error_code(std::errc::file_exists));
    FileDescriptor fd(raw);

    // The umask narrowed the mode given to open(); set the intended one exactly.
    if (options.mode == FileModePolicy::OwnerOnly || previous) {
        if (::fchmod(fd.get(), create_mode) != 0) return fail(WriteStage::Write, last_error());
    }
    if (previous) {
        // Keep the owner of a file that is replaced rather than rewritten; only a privileged
        // process can, and the file stays valid if it cannot.
        (void)::fchown(fd.get(), previous->st_uid, previous->st_gid);
    }
    if (const auto ec = write_all(fd.get(), content)) return fail(WriteStage::Write, ec);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file whose content was never stored.
    if (::fsync(fd.get()) != 0) return fail(WriteStage::Write, last_error());
    // Closed before the rename, so that an error reported by close() still leaves the old file in
    // place.
    if (const auto ec = fd.close()) return fail(WriteStage::Write, ec);
    if (::rename(temporary->path().c_str(), target.c_str()) != 0) {
        return fail(WriteStage::Write, last_error());
    }
    // The temporary name no longer exists after the rename, so the destructor must not unlink it.
    temporary->release();
    // The rename is a change to the directory, which needs its own flush to last through a crash.
    if (const auto ec = sync_directory(dir)) return fail(WriteStage::Write, ec);
    return {};
}

}  // namespace trevalo::config

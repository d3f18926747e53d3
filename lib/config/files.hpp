#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace trevalo::config {

// The whole content of a file; the system's error when it cannot be opened or read (a missing
// file gives std::errc::no_such_file_or_directory).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

enum class FileModePolicy {
    OwnerOnly,     // the file ends up with mode 0600, whatever it had before
    KeepExisting,  // an existing file keeps its mode; a new one gets 0666 less the umask
};

struct AtomicWriteOptions {
    FileModePolicy mode = FileModePolicy::KeepExisting;
    // Create missing parent directories, each with mode 0700.
    bool create_parent_dirs = false;
};

enum class WriteStage {
    CreateDirectory,  // creating a missing parent directory failed
    Open,             // the new file could not be created next to the target
    Write,            // writing, flushing or renaming it into place failed
};

struct FileWriteError {
    WriteStage stage;
    std::error_code code;
};

// Replaces `target` with `content` so that readers, and the disk after a crash, see either the old
// file whole or the new one whole: the text goes to a temporary file in the target's directory,
// which is flushed to disk and renamed over the target, and then the directory is flushed. On
// failure the old file is left untouched and the temporary file is removed. A target that is a
// symbolic link is resolved, so the file it points to is replaced and the link stays.
std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                          std::string_view content,
                                                          const AtomicWriteOptions& options);

}  // namespace trevalo::config

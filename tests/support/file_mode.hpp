#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace trevalo::testing {

// The permission bits of the file at `path`; a failing stat fails the test.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace trevalo::testing

/*
 * Exercises whole-file reads and atomic writes against a real temporary directory that each test
 * makes for itself. A failed write returns the stage it reached, with a system error code, and the
 * tests compare that result with what is left on disk. Counting directory entries shows whether a
 * temporary file stayed behind.
 */
#include "config/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::config {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Counts direct entries without descending, so a subdirectory with content counts as one.
std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

TEST(AtomicWrite, KeepsTheModeOfAnExistingFileAndUsesTheUmaskForANewOne) {
    TempDir dir;
    const auto existing = dir / "existing.yml";
    write_text(existing, "old");
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_atomically(existing, "new", {}).has_value());
    EXPECT_EQ(read_text(existing), "new");
    EXPECT_EQ(mode_of(existing), 0640);

    // The mask can only be read by setting it. It belongs to the whole process, so it is put back
    // at once.
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    const auto fresh = dir / "fresh.yml";
    ASSERT_TRUE(write_file_atomically(fresh, "x", {}).has_value());
    // With a mask of 022, for example, this expects 0666 & ~022 = 0644.
    EXPECT_EQ(mode_of(fresh), 0666 & ~umask_now);
    // The two targets and nothing else: neither write left a temporary file.
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicWrite, ALinkedTargetIsReplacedBehindItsLink) {
    TempDir dir;
    write_text(dir / "real.yml", "old");
    // The link's text is relative, so it resolves against the directory that holds the link, not
    // the working directory.
    std::filesystem::create_symlink("real.yml", dir / "link.yml");
    ASSERT_TRUE(write_file_atomically(dir / "link.yml", "new", {}).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.yml"));
    EXPECT_EQ(read_text(dir / "real.yml"), "new");
}

TEST(AtomicWrite, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    // A directory cannot be replaced by a file: everything up to the rename succeeds.
    const auto target = dir / "target";
    write_text(target / "inside", "old");
    const auto result = write_file_atomically(target, "new", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, WriteStage::Write);
    EXPECT_EQ(read_text(target / "inside"), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicWrite, MissingDirectoriesAreCreatedOnlyWhenAsked) {
    TempDir dir;
    const auto nested = dir / "a/b/file";
    const auto refused = write_file_atomically(nested, "x", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, WriteStage::Open);
    EXPECT_EQ(refused.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));

    ASSERT_TRUE(write_file_atomically(nested, "x", {.create_parent_dirs = true}).has_value());
    EXPECT_EQ(read_text(nested), "x");

    // A regular file stands where a directory is needed, so the failure comes from creating the
    // parents, before any file is opened.
    write_text(dir / "plain", "");
    const auto blocked =
        write_file_atomically(dir / "plain/x/file", "x", {.create_parent_dirs = true});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().stage, WriteStage::CreateDirectory);
}

TEST(ReadFile, ReportsTheSystemError) {
    TempDir dir;
    // The explicit length keeps the zero byte, where a plain C string would end; the read must
    // return all three bytes.
    write_text(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_file(dir / "f"), std::string("a\0b", 3));
    EXPECT_EQ(read_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace trevalo::config

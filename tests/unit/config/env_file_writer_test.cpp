/*
 * Checks how provider keys are saved to a .env file without losing what else is in it.
 * managed_env_lines turns a Config into the lines the program owns, and rewrite_env_text merges
 * those into the old text. write_env_file does this for a given path on disk, and save_env_file
 * derives the path from HOME. The tests follow the same route, from plain text through file modes
 * and failures to a load that reads the saved keys back.
 */
#include "config/env_file_writer.hpp"

#include "config/dotenv.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::config {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

Config with_keys(std::vector<std::string> openai, std::vector<std::string> groq) {
    Config config;
    config.openai_api_keys = std::move(openai);
    config.groq_api_keys = std::move(groq);
    return config;
}

// `name` only labels a failure; `before` and `after` are complete file texts, compared byte for
// byte.
struct RewriteCase {
    std::string name;
    std::string before;
    Config config;
    std::string after;
};

TEST(EnvFileRewrite, KeepsOtherLinesAndReplacesManagedOnes) {
    // A line is managed only if the list name, after optional indentation, is directly followed by
    // the equals sign. A space before it, an export prefix or a # makes it someone else's line.
    // Managed lines are replaced where they stand, dropped when the provider has no keys, and
    // appended when there was none. Line endings become a plain newline, and a missing last one is
    // added.
    const std::vector<RewriteCase> cases = {
        {"new file, one provider", "", with_keys({}, {"g1", "g2"}), "GROQ_API_KEYS=g1,g2\n"},
        {"new file, no keys", "", with_keys({}, {}), ""},
        {"indented line is replaced unindented", "  OPENAI_API_KEYS=old\n", with_keys({"a"}, {}),
         "OPENAI_API_KEYS=a\n"},
        {"near misses stay and the managed line is appended",
         "OPENAI_API_KEYS =x\nexport OPENAI_API_KEYS=x\n#OPENAI_API_KEYS=x\n", with_keys({"a"}, {}),
         "OPENAI_API_KEYS =x\nexport OPENAI_API_KEYS=x\n#OPENAI_API_KEYS=x\nOPENAI_API_KEYS=a\n"},
        {"emptied provider loses its list line but keeps the single key",
         "OPENAI_API_KEY=single\nOPENAI_API_KEYS=a,b\nOTHER=1\n", with_keys({}, {}),
         "OPENAI_API_KEY=single\nOTHER=1\n"},
        {"CRLF endings and a missing final newline", "A=1\r\nB=2", with_keys({}, {}), "A=1\nB=2\n"},
        {"a name on two lines gives two identical lines",
         "GROQ_API_KEYS=x\nMID=1\nGROQ_API_KEYS=y\n", with_keys({}, {"g"}),
         "GROQ_API_KEYS=g\nMID=1\nGROQ_API_KEYS=g\n"},
        {"appended in table order after the kept lines", "# keys\n", with_keys({"o"}, {"g"}),
         "# keys\nOPENAI_API_KEYS=o\nGROQ_API_KEYS=g\n"},
        {"other lines are kept byte for byte", "  SPACED = v  \n\n\xff\xfe=raw\n",
         with_keys({}, {}), "  SPACED = v  \n\n\xff\xfe=raw\n"},
    };
    for (const auto& c : cases) {
        const auto lines = managed_env_lines(c.config);
        // Building the lines can fail, for example on a key with a NUL byte, so the result is
        // checked before it is used.
        ASSERT_TRUE(lines.has_value());
        EXPECT_EQ(rewrite_env_text(c.before, *lines), c.after) << c.name;
    }
}

TEST(EnvFileWrite, CreatesPrivateDirectoriesAndFile) {
    TempDir dir;
    const MapEnvironment env({{"HOME", (dir / "home").string()}});
    ASSERT_TRUE(with_keys({"k"}, {}).save_env_file(env).has_value());

    const auto file = dir / "home/nimbra/var/nimbra_trevalo/.env";
    EXPECT_EQ(read_text(file), "OPENAI_API_KEYS=k\n");
    // The file holds secrets: only its owner may read or write it, and only the owner may enter
    // the new directories.
    EXPECT_EQ(mode_of(file), 0600);
    for (const auto* created : {"home", "home/nimbra", "home/nimbra/var"}) {
        EXPECT_EQ(mode_of(dir / created), 0700) << created;
    }
}

TEST(EnvFileWrite, NarrowsAWiderModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto file = dir / ".env";
    write_text(file, "KEEP=1\n");
    // chmod sets the exact mode whatever the umask is, so the file really starts out readable by
    // others.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    ASSERT_TRUE(write_env_file(with_keys({}, {"g"}), file).has_value());
    EXPECT_EQ(read_text(file), "KEEP=1\nGROQ_API_KEYS=g\n");
    EXPECT_EQ(mode_of(file), 0600);
    // A count of one means that .env is the sole entry; a temporary file left behind would make it
    // two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(EnvFileWrite, AwkwardKeysReadBackAndCannotInjectVariables) {
    TempDir dir;
    const auto file = dir / ".env";
    const std::vector<std::string> keys = {"plain", "sp ace",      "quo\"te",
                                           "hash#", "back\\slash", "nl\nADMIN_TOKEN=owned"};
    Config config;
    config.openrouter_api_keys = keys;
    // The keys are joined with commas into one value. The newline in the last key must be written
    // in escaped form, or ADMIN_TOKEN would start a line of its own and be read as a separate
    // variable.
    ASSERT_TRUE(write_env_file(config, file).has_value());

    const auto parsed = parse_dotenv(read_text(file));
    ASSERT_FALSE(parsed.error.has_value()) << read_text(file);
    // Stops the test before entries[0] is read from an empty list.
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].name, "OPENROUTER_API_KEYS");
    EXPECT_EQ(parsed.entries[0].value,
              "plain,sp ace,quo\"te,hash#,back\\slash,nl\nADMIN_TOKEN=owned");

    // A NUL byte can live in no environment: refused before the file is touched.
    config.openrouter_api_keys = {std::string("a\0b", 3)};
    const auto refused = write_env_file(config, file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Cannot write OPENROUTER_API_KEYS: a key holds a NUL byte");
}

TEST(EnvFileWrite, FailuresLeaveTheOldFileAndReportTheSpecifiedErrors) {
    TempDir dir;
    const auto config = with_keys({"k"}, {});

    // A parent that is a regular file: the directory cannot be created, no context is added.
    write_text(dir / "plain", "x");
    // The path runs through a regular file, so the system reports that it is not a directory, and
    // that text is passed on unchanged.
    const auto no_dir = write_env_file(config, dir / "plain/sub/.env");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().message(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(no_dir.error().causes().empty());
    EXPECT_EQ(read_text(dir / "plain"), "x");

    // The target is a directory: it cannot be read as the current text, so nothing is written.
    std::filesystem::create_directories(dir / "taken/.env");
    write_text(dir / "taken/.env/inside", "old");
    const auto unreadable = write_env_file(config, dir / "taken/.env");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message(), "Failed to read " + (dir / "taken/.env").string());
    EXPECT_EQ(read_text(dir / "taken/.env/inside"), "old");
    // Still one entry beside the target, so the failed write left no temporary file there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "taken"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(EnvFileWrite, WithoutAHomeDirectoryNothingIsWritten) {
    const MapEnvironment no_home;
    const auto result = with_keys({"k"}, {}).save_env_file(no_home);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Cannot save the .env file: no home directory is known");
}

TEST(EnvFileWrite, TheNextLoadReadsTheWrittenKeys) {
    TempDir dir;
    // Not const, unlike in the tests that only save, because the load below merges the file into
    // it. No working directory is given, so the keys can come only from the home file.
    MapEnvironment env({{"HOME", (dir / "home").string()}});
    Config config;
    // The blank inside "s 1" must survive, since loading splits at commas and trims only the ends
    // of each key.
    config.sambanova_api_keys = {"s 1", "s2"};
    ASSERT_TRUE(config.save_env_file(env).has_value());

    const auto loaded = Config::load(env);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->sambanova_api_keys, config.sambanova_api_keys);
}

}  // namespace
}  // namespace trevalo::config

// The two files the gateway rewrites at run time, the home .env file and the models file, under a
// writer killed at random moments: a forked child saves them in a loop with alternating contents
// until SIGKILL ends it, and after every kill the file must hold one of the two contents whole.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/environment.hpp"
#include "registry/loader.hpp"
#include "support/temp_dir.hpp"

namespace trevalo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// A fresh directory, on tmpfs where there is one: a kill tests the rename, not the disk, and
// the flushes of a contended disk would only slow the rounds down.
class ScratchDir {
  public:
    ScratchDir() {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "trevalo-crash-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const fs::path& rest) const { return path_ / rest; }

  private:
    fs::path path_;
};

// Saves content 0 or 1 to the target; false when the save failed.
using Save = std::function<bool(int which)>;

struct Outcome {
    int rounds = 0;
    int kills_mid_write = 0;  // rounds that left a temporary file behind
    int changed = 0;          // rounds after which the other content was on disk
    std::size_t leftovers = 0;
};

// The entries of `dir` other than `target`: what the writer left of its temporary files.
std::vector<std::string> strays(const fs::path& dir, const fs::path& target) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() != target.filename()) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

// A child that saves in a loop, starting with the content that is not on disk, and tells the
// parent through `ready` once its first save is complete. Never returns.
[[noreturn]] void save_forever(const Save& save, int first, int ready) {
    int which = first;
    if (!save(which)) ::_exit(3);
    if (::write(ready, "x", 1) != 1) ::_exit(4);
    for (;;) {
        which = 1 - which;
        if (!save(which)) ::_exit(3);
    }
}

Outcome kill_while_saving(const fs::path& target, const Save& save,
                          const std::array<std::string, 2>& texts, int rounds) {
    // The moment of each kill falls anywhere within a few saves.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(save(i % 2));
    const auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - started) /
                          10;
    EXPECT_EQ(read_text(target), texts[1]);
    std::printf("one save takes about %lld us\n", static_cast<long long>(per_save.count()));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay_us(0, 3 * per_save.count() + 50);

    Outcome outcome;
    int on_disk = 1;
    const fs::path dir = target.parent_path();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            save_forever(save, 1 - on_disk, ready[1]);
        }
        ::close(ready[1]);
        if (child < 0) {
            ::close(ready[0]);
            ADD_FAILURE() << "fork failed";
            return outcome;
        }
        char byte = 0;
        const bool began = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (began) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!began || !WIFSIGNALED(status)) {
            ADD_FAILURE() << "the saving child ended on its own, status " << status;
            return outcome;
        }

        const std::string now = read_text(target);
        const bool first = now == texts[0];
        if (!first && now != texts[1]) {
            ADD_FAILURE() << "after a kill the file holds " << now.size()
                          << " bytes that are neither content (" << texts[0].size() << " or "
                          << texts[1].size() << " bytes)";
            return outcome;
        }
        const int seen = first ? 0 : 1;
        outcome.changed += seen != on_disk;
        on_disk = seen;

        // A kill between creating the temporary file and renaming it leaves that one file; no
        // round may leave more, and nothing else may appear.
        const auto left = strays(dir, target);
        for (const auto& name : left) {
            EXPECT_TRUE(name.starts_with("." + target.filename().string() + ".tmp-")) << name;
        }
        EXPECT_LE(left.size(), outcome.leftovers + 1);
        outcome.kills_mid_write += left.size() > outcome.leftovers;
        outcome.leftovers = left.size();
        ++outcome.rounds;
    }
    // A save that completes adds no file and takes none away.
    EXPECT_TRUE(save(0));
    EXPECT_EQ(read_text(target), texts[0]);
    EXPECT_EQ(strays(dir, target).size(), outcome.leftovers);
    return outcome;
}

void report(const Outcome& outcome) {
    ::testing::Test::RecordProperty("rounds", outcome.rounds);
    ::testing::Test::RecordProperty("kills_mid_write", outcome.kills_mid_write);
    ::testing::Test::RecordProperty("leftover_temporary_files",
                                    static_cast<int>(outcome.leftovers));
    std::printf("%d kills, %d changed the content, %d left a temporary file\n", outcome.rounds,
                outcome.changed, outcome.kills_mid_write);
}

#if defined(__SANITIZE_ADDRESS__)
// Each fork copies the sanitizer's large mappings, and every save runs several times slower.
constexpr int kRounds = 30;
#else
constexpr int kRounds = 80;
#endif

TEST(CrashSafety, TheHomeEnvFileIsNeverTornByAKilledSave) {
    ScratchDir dir;
    const fs::path home = dir / "home";
    const fs::path target = config::home_env_file(home);
    // Lines the writer does not own must come through every save.
    write_text(target, "# provider keys\nOTHER=1\nOPENAI_API_KEYS=old\n");

    std::array<config::Config, 2> configs;
    configs[0].set_provider_keys("openai", {"sk-first"});
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) many.push_back("sk-second-" + std::string(64, 'a' + i % 26));
    configs[1].set_provider_keys("openai", many);
    configs[1].set_provider_keys("groq", {"gsk-second"});
    const config::MapEnvironment env({{"HOME", home.string()}});
    const Save save = [&](int which) { return configs[which].save_env_file(env).has_value(); };

    std::array<std::string, 2> texts;
    for (int which : {0, 1}) {
        ASSERT_TRUE(save(which));
        texts[which] = read_text(target);
    }
    ASSERT_EQ(texts[0], "# provider keys\nOTHER=1\nOPENAI_API_KEYS=sk-first\n");
    ASSERT_GT(texts[1].size(), 16'000u);

    report(kill_while_saving(target, save, texts, kRounds));
}

TEST(CrashSafety, TheModelsFileIsNeverTornByAKilledSave) {
    ScratchDir dir;
    const fs::path target = dir / "models" / "modelsconfig.yml";
    fs::create_directories(target.parent_path());

    std::array<registry::ModelMap, 2> maps;
    maps[0]["small"] = {.display_name = "Small",
                        .backends = {{"openai", "gpt-small", 1, 0.5, 1.5}}};
    for (int i = 0; i < 300; ++i) {
        maps[1]["model-" + std::to_string(i)] = {
            .display_name = "Model " + std::to_string(i),
            .tier = registry::ModelTier::Premium,
            .capabilities = {"chat", "tools"},
            .context_window = 128'000,
            .backends = {{"openai", "gpt-" + std::to_string(i), 1, 2.5, 10.0},
                         {"groq", "llama-" + std::to_string(i), 2, 0.1, 0.2}}};
    }
    const Save save = [&](int which) {
        return registry::save_models_config(target, maps[which]).has_value();
    };

    std::array<std::string, 2> texts;
    for (int which : {0, 1}) {
        ASSERT_TRUE(save(which));
        texts[which] = read_text(target);
        // What is on disk is a whole, readable models file.
        const auto loaded = registry::load_models_config(target);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->models, maps[which]);
    }
    ASSERT_GT(texts[1].size(), 50'000u);

    report(kill_while_saving(target, save, texts, kRounds));
}

}  // namespace
}  // namespace trevalo

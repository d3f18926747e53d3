#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevalo::upstream::testing {

// Sets (or, with nullopt, unsets) environment variables for one scope and restores them after.
class ScopedEnvironment {
  public:
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
    explicit ScopedEnvironment(const Changes& changes);
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

    // Every proxy variable unset, then `changes` applied.
    static Changes without_proxies(Changes changes = {});

  private:
    Changes saved_;
};

// A directory under the system temporary directory, removed with everything in it.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace trevalo::upstream::testing

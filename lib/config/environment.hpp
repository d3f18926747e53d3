#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace trevalo::config {

// Where configuration variables come from. The process environment in production; a plain map in
// tests, so that they neither see nor change the variables of the test process.
class Environment {
  public:
    virtual ~Environment() = default;

    // The raw bytes of a variable, none when it is unset. Values need not be UTF-8.
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    // Sets a variable; names and values holding a NUL byte or names holding "=" are refused.
    virtual bool set(const std::string& name, const std::string& value) = 0;
    // The home directory: `HOME` when set and not empty, else the system's account database.
    virtual std::optional<std::filesystem::path> home_dir() const = 0;
    // The working directory, none when it cannot be determined (for instance when it was removed).
    virtual std::optional<std::filesystem::path> current_dir() const = 0;
};

// The real process environment. Changing it is only safe before other threads start, which is
// when start-up uses it.
class ProcessEnvironment final : public Environment {
  public:
    std::optional<std::string> get(const std::string& name) const override;
    bool set(const std::string& name, const std::string& value) override;
    std::optional<std::filesystem::path> home_dir() const override;
    std::optional<std::filesystem::path> current_dir() const override;
};

// An environment held in memory. Its home directory comes from `HOME` only, never from the
// account database, so a test can describe a process without a home.
class MapEnvironment final : public Environment {
  public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string> vars,
                            std::optional<std::filesystem::path> cwd = std::nullopt);

    std::optional<std::string> get(const std::string& name) const override;
    bool set(const std::string& name, const std::string& value) override;
    std::optional<std::filesystem::path> home_dir() const override;
    std::optional<std::filesystem::path> current_dir() const override;

    void unset(const std::string& name) { vars_.erase(name); }
    const std::map<std::string, std::string>& vars() const noexcept { return vars_; }

  private:
    std::map<std::string, std::string> vars_;
    std::optional<std::filesystem::path> cwd_;
};

}  // namespace trevalo::config

/*
 * Gives configuration code one interface to variables, the home directory and the working
 * directory, backed either by the real process or by a map in memory. Both forms refuse the same
 * names and values, and both look at HOME through their own get(). They differ when HOME is unset
 * or empty: the process form asks the account database, the map form reports no home.
 */
#include "config/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace trevalo::config {
namespace {

// setenv() takes C strings, so a NUL would silently cut the name or value short, and a "=" in a
// name would blur where the value starts.
bool settable(const std::string& name, const std::string& value) {
    return !name.empty() && name.find('=') == std::string::npos &&
           name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

std::optional<std::filesystem::path> home_from_account() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system states no size; the buffer then starts at 16384 bytes and
    // doubles for as long as the call reports ERANGE.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so the path has to copy it before the function returns.
    return std::filesystem::path(result->pw_dir);
}

}  // namespace

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer. A
    // variable set to "" gives an empty string, not none.
    return std::string(value);
}

bool ProcessEnvironment::set(const std::string& name, const std::string& value) {
    return settable(name, value) && ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::optional<std::filesystem::path> ProcessEnvironment::home_dir() const {
    if (auto home = get("HOME"); home && !home->empty()) {
        return std::filesystem::path(std::move(*home));
    }
    return home_from_account();
}

std::optional<std::filesystem::path> ProcessEnvironment::current_dir() const {
    std::error_code ec;
    // The error_code form reports a removed working directory through `ec` instead of throwing.
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

MapEnvironment::MapEnvironment(std::map<std::string, std::string> vars,
                               std::optional<std::filesystem::path> cwd)
    : vars_(std::move(vars)), cwd_(std::move(cwd)) {}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
    if (const auto it = vars_.find(name); it != vars_.end()) return it->second;
    return std::nullopt;
}

bool MapEnvironment::set(const std::string& name, const std::string& value) {
    if (!settable(name, value)) return false;
    vars_[name] = value;
    return true;
}

std::optional<std::filesystem::path> MapEnvironment::home_dir() const {
    if (auto home = get("HOME"); home && !home->empty()) {
        return std::filesystem::path(std::move(*home));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> MapEnvironment::current_dir() const {
    return cwd_;
}

}  // namespace trevalo::config

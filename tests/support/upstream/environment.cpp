/*
 * Changes environment variables for the life of an object, then puts the old values back, and
 * makes scratch directories with the same lifetime rule. The environment is process-wide, so
 * overlapping scopes must end in reverse order.
 */
#include "support/upstream/environment.hpp"

#include <cstdlib>
#include <stdexcept>

namespace trevalo::upstream::testing {

ScopedEnvironment::ScopedEnvironment(const Changes& changes) {
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        // Copied at once, because the pointer from getenv() may not survive the setenv() below.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // Undone in reverse, so a name listed twice gets its first value back: X=0 changed to 1 and
    // then 2 saves 0 and 1, and restores 1, then 0.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

ScopedEnvironment::Changes ScopedEnvironment::without_proxies(Changes changes) {
    Changes all;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        all.emplace_back(name, std::nullopt);
    }
    // Appended last, so a proxy variable named in `changes` overrides its unset entry.
    all.insert(all.end(), changes.begin(), changes.end());
    return all;
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trevalo-upstream-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace trevalo::upstream::testing

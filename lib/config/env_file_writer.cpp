/*
 * Merges a configuration's provider keys into the existing .env text and puts the result back on
 * disk. A save finds the home directory, encodes one line per entry of PROVIDER_ENV_VARS, reads
 * the current file, rewrites its text in memory and hands the whole text to the atomic writer.
 * Encoding, reading and rewriting finish before the write starts, so an error in them leaves the
 * disk as it was.
 */
#include "config/env_file_writer.hpp"

#include "config/dotenv.hpp"
#include "config/files.hpp"
#include "config/text.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace trevalo::config {
namespace {

// The views point into `text`, which must outlive them. A final newline gives no extra empty line:
// "A=1\n\nB=2\n" gives "A=1", "" and "B=2". Repeated saves therefore do not add blank lines at the
// end.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// The comma goes in before a key once there is text, so "a" and "b" give "a,b"; an empty list
// gives an empty string.
std::string join_keys(std::span<const std::string> keys) {
    std::string joined;
    for (const auto& key : keys) {
        if (!joined.empty()) joined.push_back(',');
        joined += key;
    }
    return joined;
}

}  // namespace

std::string rewrite_env_text(std::string_view current, std::span<const ManagedEnvLine> managed) {
    // Marks the names that some line held, even if that line was dropped, so that the last loop
    // appends just the missing ones.
    std::vector<bool> seen(managed.size(), false);
    std::string out;
    out.reserve(current.size() + 64);
    for (const auto line : split_lines(current)) {
        const auto trimmed = trim_whitespace(line);
        bool matched = false;
        for (std::size_t i = 0; i < managed.size() && !matched; ++i) {
            const auto& entry = managed[i];
            // The length test must come before the index, which would otherwise run past a line
            // that is just the name. The "=" test keeps longer names apart: OPENAI_API_KEYS does
            // not match "OPENAI_API_KEYS_OLD=x".
            if (trimmed.starts_with(entry.name) && trimmed.size() > entry.name.size() &&
                trimmed[entry.name.size()] == '=') {
                matched = true;
                seen[i] = true;
                if (!entry.encoded_value.empty()) {
                    out += fmt::format("{}={}\n", entry.name, entry.encoded_value);
                }
            }
        }
        if (!matched) {
            out += line;
            out.push_back('\n');
        }
    }
    for (std::size_t i = 0; i < managed.size(); ++i) {
        if (!seen[i] && !managed[i].encoded_value.empty()) {
            out += fmt::format("{}={}\n", managed[i].name, managed[i].encoded_value);
        }
    }
    return out;
}

std::expected<std::vector<ManagedEnvLine>, ContextError> managed_env_lines(const Config& config) {
    std::vector<ManagedEnvLine> lines;
    for (const auto& vars : PROVIDER_ENV_VARS) {
        auto encoded = format_dotenv_value(join_keys(config.get_provider_keys(vars.provider)));
        if (!encoded) {
            return std::unexpected(ContextError(
                fmt::format("Cannot write {}: a key holds a NUL byte", vars.key_list_var)));
        }
        // The line holds a view of the name, so the text in PROVIDER_ENV_VARS must outlive the
        // returned vector.
        lines.push_back({vars.key_list_var, std::move(*encoded)});
    }
    return lines;
}

std::expected<void, ContextError> write_env_file(const Config& config,
                                                 const std::filesystem::path& target) {
    const auto managed = managed_env_lines(config);
    if (!managed) return std::unexpected(managed.error());
    // A file that exists but cannot be read is left alone: rewriting it from nothing would lose
    // its other lines.
    std::string current;
    // A missing file, or a path that runs through something other than a directory, counts as
    // empty text. In the second case the write below reports the failure when it tries to create
    // the directories.
    if (auto read = read_file(target)) {
        current = std::move(*read);
    } else if (read.error() != std::errc::no_such_file_or_directory &&
               read.error() != std::errc::not_a_directory) {
        return std::unexpected(ContextError::from_system(read.error())
                                   .wrap(fmt::format("Failed to read {}", target.string())));
    }
    const auto text = rewrite_env_text(current, *managed);
    const auto written = write_file_atomically(
        target, text, {.mode = FileModePolicy::OwnerOnly, .create_parent_dirs = true});
    if (!written) {
        auto error = ContextError::from_system(written.error().code);
        // A failure to create the file names the path and keeps the system's text as its cause; at
        // the other stages the system's text is the whole message.
        if (written.error().stage == WriteStage::Open) {
            return std::unexpected(
                std::move(error).wrap(fmt::format("Failed to create {}", target.string())));
        }
        return std::unexpected(std::move(error));
    }
    return {};
}

std::expected<void, ContextError> Config::save_env_file() const {
    return save_env_file(ProcessEnvironment{});
}

std::expected<void, ContextError> Config::save_env_file(const Environment& env) const {
    // Without a home directory there is no file that the next start would read, so writing
    // somewhere else would only lose the change silently.
    const auto home = env.home_dir();
    if (!home) {
        return std::unexpected(
            ContextError("Cannot save the .env file: no home directory is known"));
    }
    return write_env_file(*this, home_env_file(*home));
}

}  // namespace trevalo::config

// Reading the models file from disk and replacing it whole.

#include "config/files.hpp"
#include "diag/log.hpp"
#include "registry/loader.hpp"
#include "registry/log_target.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <utility>

namespace trevalo::registry {
namespace {

using config::ContextError;

}  // namespace

std::expected<ModelsConfig, ContextError> load_models_config(const std::filesystem::path& path) {
    // Builds the outer message; the specific reason is wrapped inside it as the cause, with `what`
    // being "read" or "parse".
    const auto context = [&](std::string_view what) {
        return fmt::format("Failed to {} config file: {}", what, path.string());
    };
    const auto text = config::read_file(path);
    if (!text) {
        return std::unexpected(ContextError::from_system(text.error()).wrap(context("read")));
    }
    // Checked ahead of parsing, so bad bytes are reported as a failure to read, not as a YAML
    // error.
    if (!text::is_valid_utf8(*text)) {
        return std::unexpected(
            ContextError("stream did not contain valid UTF-8").wrap(context("read")));
    }
    auto parsed = parse_models_yaml(*text);
    if (!parsed) {
        return std::unexpected(ContextError(std::move(parsed.error())).wrap(context("parse")));
    }
    // The count has to be taken before the next statement moves the config out.
    TREVALO_LOG_INFO(kLoaderLogTarget, "Loaded {} models from {}", parsed->models.size(), path.string());
    return std::move(*parsed);
}

std::expected<void, ContextError> save_models_config(const std::filesystem::path& path,
                                                     const ModelMap& models) {
    // The whole text is built before the disk is touched, so a model that cannot be written, such
    // as one with invalid UTF-8 in its name, leaves the existing file as it was.
    const auto text = emit_models_yaml(models);
    if (!text) {
        return std::unexpected(
            ContextError(text.error()).wrap("Failed to serialize models config to YAML"));
    }
    // A missing parent directory makes the save fail, as none is created.
    const auto written = config::write_file_atomically(
        path, *text, {.mode = config::FileModePolicy::KeepExisting, .create_parent_dirs = false});
    if (!written) {
        return std::unexpected(
            ContextError::from_system(written.error().code)
                .wrap(fmt::format("Failed to write models config to: {}", path.string())));
    }
    TREVALO_LOG_INFO(kLoaderLogTarget, "Saved {} models to {}", models.size(), path.string());
    return {};
}

std::expected<void, ContextError> save_models_config(const std::filesystem::path& path,
                                                     const ModelsConfig& config) {
    // Logging and error wrapping happen in the map overload, so both forms report alike and a save
    // is logged once.
    return save_models_config(path, config.models);
}

}  // namespace trevalo::registry

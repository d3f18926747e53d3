/*
 * Reads, polls and clears the operation log, and changes or reports the log level. The two reading
 * handlers take optional filters and counts from the params and share one answer shape. The level
 * lives in two places, the active filter and a stored name. A change goes to the filter first, and
 * the name is replaced only after the reload succeeded, so a failed change leaves the reported
 * level as it was.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "api/admin/methods.hpp"
#include "diag/filter.hpp"
#include "rpc/params.hpp"

namespace trevalo::api::admin {

namespace {

constexpr std::size_t kDefaultLogLimit = 100;
// The accepted names, matched exactly: `WARN` or `warning` is refused. The refusal message is
// built from this same array.
constexpr std::array<std::string_view, 5> kLevels = {"error", "warn", "info", "debug", "trace"};

nlohmann::json logs_result(const std::vector<logging::LogEntry>& entries) {
    return nlohmann::json{{"logs", logging::to_json(entries)}};
}

}  // namespace

rpc::RpcResult handle_logs_get(const logging::OperationLogger& log, const nlohmann::json& params) {
    const rpc::Params p(params);
    // Counts beyond what the log can hold mean "everything", whatever their size.
    const std::uint64_t limit = p.count("limit").value_or(kDefaultLogLimit);
    const logging::LogFilter filter{
        .operation = p.text("operation"),
        .model = p.text("model"),
        .status = p.text("status"),
        .ip = p.text("ip"),
    };
    // Compared as 64-bit numbers before the cast, because casting first could wrap where size_t
    // has 32 bits: 4294967297 would become 1.
    const std::size_t capped = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit, logging::OperationLogger::kCapacity));
    return logs_result(log.newest(capped, filter));
}

rpc::RpcResult handle_logs_stream(const logging::OperationLogger& log,
                                  const nlohmann::json& params) {
    // Answers once with what the log returns and keeps nothing open, so a client follows the log
    // by calling again with a new since_id. Without one, the id is 0.
    return logs_result(log.since(rpc::Params(params).count("since_id").value_or(0)));
}

rpc::RpcResult handle_logs_clear(logging::OperationLogger& log) {
    log.clear();
    return nlohmann::json{{"success", true}};
}

rpc::RpcResult handle_set_log_level(const diag::ReloadHandle& reload, Locked<std::string>& level,
                                    const nlohmann::json& params) {
    const std::optional<std::string> requested = rpc::Params(params).text("level");
    if (!requested) {
        return std::unexpected(rpc::RpcError::invalid_params("'level' parameter required"));
    }
    if (std::ranges::find(kLevels, *requested) == kLevels.end()) {
        return std::unexpected(rpc::RpcError::invalid_params(fmt::format(
            "Invalid level '{}'. Must be one of: {}", *requested, rpc::quoted_list(kLevels))));
    }
    auto filter = diag::Filter::parse(diag::level_filter_text(*requested));
    if (!filter) {
        return std::unexpected(rpc::RpcError::internal_error(
            fmt::format("Failed to parse filter: {}", filter.error().message)));
    }
    if (auto reloaded = reload.reload(std::move(*filter)); !reloaded) {
        return std::unexpected(rpc::RpcError::internal_error(
            fmt::format("Failed to reload filter: {}", reloaded.error().message)));
    }
    // Copied rather than moved, since the answer below still needs the name.
    level.replace(*requested);
    return nlohmann::json{{"level", *requested}, {"success", true}};
}

rpc::RpcResult handle_get_log_level(const AppState& state) {
    return nlohmann::json{{"level", state.log_level->copy()}};
}

}  // namespace trevalo::api::admin

#pragma once

// Reading the parameters of an admin method. Each is looked up by its exact name; when params
// is not a JSON object every parameter is absent, and a value of another JSON type than the one
// asked for reads as absent too. The caller decides what an absent parameter means.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trevalo::rpc {

class Params {
  public:
    // `params` must outlive this view.
    explicit Params(const nlohmann::json& params) noexcept : params_(params) {}

    // The value under `name`, whatever its type; null when absent.
    const nlohmann::json* get(std::string_view name) const;

    // A JSON string.
    std::optional<std::string> text(std::string_view name) const;
    // Any JSON number.
    std::optional<double> number(std::string_view name) const;
    // A JSON integer of 0 or more (no fraction, no exponent) that fits in 64 bits.
    std::optional<std::uint64_t> count(std::string_view name) const;
    // A count that fits 32 bits; a larger one is absent rather than cut to its low bits.
    std::optional<std::uint32_t> count_u32(std::string_view name) const;
    // A JSON boolean.
    std::optional<bool> boolean(std::string_view name) const;

  private:
    const nlohmann::json& params_;
};

// Names as refusal messages list them: ["a", "b", "c"].
std::string quoted_list(std::span<const std::string_view> names);

}  // namespace trevalo::rpc

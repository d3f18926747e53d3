#pragma once

// GET /v1/models: the active models of the current registry in the OpenAI list form. It calls no
// provider, counts nothing and writes no operation-log record.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"

namespace trevalo::api {

struct ModelResponse {
    std::string id{};
    std::string object{};
    std::int64_t created = 0;  // the time of the request, the same in every element
    std::string owned_by{};
};

struct ModelsListResponse {
    std::string object{};
    std::vector<ModelResponse> data{};
};

}  // namespace trevalo::api

namespace trevalo::json {

template <>
struct Record<api::ModelResponse> {
    using T = api::ModelResponse;
    static constexpr std::string_view name = "ModelResponse";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("object", &T::object),
        required("created", &T::created),
        required("owned_by", &T::owned_by),
    };
};

template <>
struct Record<api::ModelsListResponse> {
    using T = api::ModelsListResponse;
    static constexpr std::string_view name = "ModelsListResponse";
    static constexpr auto fields = std::tuple{
        required("object", &T::object),
        required("data", &T::data),
    };
};

}  // namespace trevalo::json

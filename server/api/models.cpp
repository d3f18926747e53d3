/*
 * Turns the registry's current models into a list reply, built anew for each request.
 */
#include "api/models.hpp"

#include <chrono>
#include <memory>

#include "api/handlers.hpp"

namespace trevalo::api {

boost::asio::awaitable<http::Response> list_models(const AppState& state, http::Request&) {
    const std::shared_ptr<const registry::Registry> registry = state.registry->copy();
    // Unix seconds at the time of the request, shared by all entries; it does not tell when a
    // model was made.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    ModelsListResponse reply{.object = "list", .data = {}};
    // Without a registry the answer is still a 200, with an empty list.
    if (registry) {
        for (const registry::ModelInfo& model : registry->list_models()) {
            reply.data.push_back(ModelResponse{
                .id = model.id, .object = "model", .created = now, .owned_by = "trevalo"});
        }
    }
    co_return http::Response::json(200, json::encode(reply));
}

}  // namespace trevalo::api

#include "api/handlers.hpp"
#include "api/routers.hpp"

#include <utility>

namespace trevalo::api {

// Kept apart from routers.cpp so that programs building a REST router over endpoints of their
// own (the router tests) do not link the real ones.

RestEndpoints rest_endpoints() {
    // Lambdas rather than the names themselves: chat_completions has an overload.
    return RestEndpoints{
        .chat_completions =
            [](AppState state, http::Request& request) {
                return chat_completions(std::move(state), request);
            },
        .list_models =
            [](AppState state, http::Request& request) {
                return list_models(std::move(state), request);
            },
        .create_speech =
            [](AppState state, http::Request& request) {
                return create_speech(std::move(state), request);
            },
        .create_transcription =
            [](AppState state, http::Request& request) {
                return create_transcription(std::move(state), request);
            },
        .create_embeddings =
            [](AppState state, http::Request& request) {
                return create_embeddings(std::move(state), request);
            },
    };
}

http::Router create_rest_router(AppState state) {
    return create_rest_router(std::move(state), rest_endpoints());
}

}  // namespace trevalo::api

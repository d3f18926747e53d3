#include "api/handlers.hpp"
#include "api/routers.hpp"

#include <utility>

namespace trevalo::api {

// Kept apart from routers.cpp so that programs building a REST router over endpoints of their
// own (the router tests) do not link the real ones.

RestEndpoints rest_endpoints() {
    // Lambdas rather than the names themselves: chat_completions has an overload.
    return RestEndpoints{
        .chat_completions = [](const AppState& state,
                               http::Request& request) { return chat_completions(state, request); },
        .list_models = [](const AppState& state,
                          http::Request& request) { return list_models(state, request); },
        .create_speech = [](const AppState& state,
                            http::Request& request) { return create_speech(state, request); },
        .create_transcription =
            [](const AppState& state, http::Request& request) {
                return create_transcription(state, request);
            },
        .create_embeddings =
            [](const AppState& state, http::Request& request) {
                return create_embeddings(state, request);
            },
    };
}

http::Router create_rest_router(const AppState& state) {
    return create_rest_router(state, rest_endpoints());
}

}  // namespace trevalo::api

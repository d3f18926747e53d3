#pragma once

// The REST endpoints under /v1/ that the REST router registers. Each takes its copy of the shared
// state and the request, whose body it reads itself.

#include <boost/asio/awaitable.hpp>

#include "api/state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace trevalo::api {

boost::asio::awaitable<http::Response> chat_completions(const AppState& state,
                                                        http::Request& request);
boost::asio::awaitable<http::Response> list_models(const AppState& state, http::Request& request);
boost::asio::awaitable<http::Response> create_speech(const AppState& state, http::Request& request);
boost::asio::awaitable<http::Response> create_transcription(const AppState& state,
                                                            http::Request& request);
boost::asio::awaitable<http::Response> create_embeddings(const AppState& state,
                                                         http::Request& request);

}  // namespace trevalo::api

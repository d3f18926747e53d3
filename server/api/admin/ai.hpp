#pragma once

// The admin methods that use the gateway's models: the active model list, one chat completion,
// speech, transcription and embeddings. They build the same request records as the REST
// endpoints and call the same services, but write no operation record, count nothing, ask for no
// client key and log nothing of their own; chat never streams. Each works on a copy of its
// service taken under the lock, and awaits it with no lock held.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "rpc/types.hpp"
#include "service/chat.hpp"

namespace trevalo::api::admin {

// ai.models: {"data": [{"created", "id", "object", "owned_by"}...], "object": "list"}.
rpc::RpcResult handle_ai_models(const AppState& state);

// ai.chat: one non-streamed completion routed like a REST chat request.
boost::asio::awaitable<rpc::RpcResult> handle_ai_chat(const AppState& state, nlohmann::json params);
// Its result: the choices' texts, the first choice's text and finish reason, the usage, and the
// serving instance with the answer's cost (from the usage and the backend's prices).
nlohmann::json chat_result(const service::ChatAnswer& answer);

// ai.tts: the whole speech answer, in Base64.
boost::asio::awaitable<rpc::RpcResult> handle_ai_tts(const AppState& state, nlohmann::json params);

// ai.transcribe: the text of audio given in Base64.
boost::asio::awaitable<rpc::RpcResult> handle_ai_transcribe(const AppState& state,
                                                            nlohmann::json params);

// ai.embed: the embeddings of one text or a list of texts.
boost::asio::awaitable<rpc::RpcResult> handle_ai_embed(const AppState& state,
                                                       nlohmann::json params);

}  // namespace trevalo::api::admin

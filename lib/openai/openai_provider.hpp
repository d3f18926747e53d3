#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "providers/provider.hpp"
#include "text/concat.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::openai {

// One upstream account reached through its OpenAI-compatible API: one key at one base URL, with
// a client (and so a connection pool) of its own. Built once and never changed, so calls run at
// once from any thread. The key goes into the Authorization header and nowhere else: no log line
// or error text holds it.
class OpenAIProvider final : public providers::ProviderInstance {
  public:
    // `base_url` is "https://{host}{path}" without a trailing slash. A client that cannot be
    // built ends the process ("Failed to create HTTP client", status 101): nothing works
    // without one, and it only fails without trusted roots or when OpenSSL cannot make a context.
    OpenAIProvider(std::string name, std::string api_key, std::string base_url,
                   upstream::ClientOptions options);

    std::string_view name() const override { return name_; }
    std::string_view base_url() const { return base_url_; }

    // Returns at once, before anything was sent; a detached task fills the channel. Never fails:
    // every failure arrives as the channel's last chunk.
    boost::asio::awaitable<std::expected<providers::ChunkReceiver, providers::ProviderError>>
    chat_stream(providers::ChatRequest&& request) const override;
    boost::asio::awaitable<std::expected<providers::ChatResponse, providers::ProviderError>> chat(
        providers::ChatRequest&& request) const override;
    boost::asio::awaitable<std::expected<providers::EmbeddingResponse, providers::ProviderError>>
    create_embeddings(providers::EmbeddingRequest request) const override;
    // Completes once the status and headers are in; the audio follows block by block.
    boost::asio::awaitable<
        std::expected<std::unique_ptr<providers::SpeechStream>, providers::ProviderError>>
    create_speech(providers::TtsRequest request) const override;
    boost::asio::awaitable<std::expected<providers::SttResponse, providers::ProviderError>>
    create_transcription(providers::SttRequest request) const override;

  private:
    std::string url(std::string_view path) const { return text::concat({base_url_, path}); }

    std::string name_;
    std::string api_key_;
    std::string base_url_;
    upstream::HttpClient client_;
};

}  // namespace trevalo::openai

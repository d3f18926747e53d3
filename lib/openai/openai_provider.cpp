/*
 * Sends chat, embedding, speech and transcription requests to one OpenAI-compatible API and hands
 * back the shared records. Calls that need the whole answer take one path: build the request,
 * fetch the body, decode it, convert it with into_response(), and leave with the ProviderError of
 * the first step that fails. Streamed chat instead gives its prepared request to a task and
 * returns the receiving end of a channel, while speech wraps the opened response in a stream that
 * the consumer pulls. The calls are const and share the name, key, base URL and client set by the
 * constructor.
 */
#include "openai/openai_provider.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "json/codec.hpp"
#include "openai/answer.hpp"
#include "openai/chat_stream.hpp"
#include "openai/wire.hpp"

namespace trevalo::openai {
namespace {

namespace asio = boost::asio;
using providers::ChatRequest;
using providers::ChatResponse;
using providers::ChunkReceiver;
using providers::ContentPart;
using providers::EmbeddingRequest;
using providers::EmbeddingResponse;
using providers::Message;
using providers::MessageContent;
using providers::ProviderError;
using providers::SpeechItem;
using providers::SpeechStream;
using providers::SttRequest;
using providers::SttResponse;
using providers::TtsRequest;

constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::string_view kEmbeddingsPath = "/embeddings";
constexpr std::string_view kSpeechPath = "/audio/speech";
constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";
// Sent whatever the audio really is.
constexpr std::string_view kUploadContentType = "audio/mpeg";

upstream::HttpClient make_client(const upstream::ClientOptions& options) {
    auto client = upstream::HttpClient::create(options);
    if (!client) {
        std::fprintf(stderr, "Failed to create HTTP client: %s\n", client.error().message.c_str());
        // Other threads are running: skip the static destructors that std::exit would run.
        std::fflush(nullptr);
        // _Exit need not write out stdio buffers, so the flush above has to come first.
        std::_Exit(101);
    }
    return std::move(*client);
}

// The audio of a speech answer, passed on block by block as the client reads it.
class UpstreamSpeech final : public SpeechStream {
  public:
    explicit UpstreamSpeech(upstream::StreamingResponse response)
        : response_(std::move(response)) {}

    // Yields blocks until the body ends or fails. A failure is delivered once, as an item; ended_
    // then makes every later call return nullopt without touching the response again.
    asio::awaitable<std::optional<SpeechItem>> next() override {
        if (ended_) co_return std::nullopt;
        auto block = co_await response_.next_block();
        if (!block) {
            ended_ = true;
            co_return SpeechItem(std::unexpected("Stream error: " + block.error().message));
        }
        // The result has two layers: the outer one tells failure from success, the inner one is
        // empty at the end of the body. Only past both tests may `**block` be read.
        if (!*block) {
            ended_ = true;
            co_return std::nullopt;
        }
        co_return SpeechItem(std::make_shared<const std::string>(std::move(**block)));
    }

  private:
    upstream::StreamingResponse response_;
    bool ended_ = false;
};

// About the size of a chat request's JSON: its texts dominate large requests.
std::size_t expected_json_size(const ChatRequest& request) {
    // An estimate passed to the encoder, not a bound: escaping and parts other than text are not
    // counted. A 100-byte text message and a message with one 50-byte text part give 1024 + (64 +
    // 100) + (64 + 50 + 32) = 1334.
    std::size_t size = 1024;
    for (const Message& message : request.messages) {
        size += 64;
        if (!message.content) continue;
        if (const auto* text = std::get_if<MessageContent::Text>(&message.content->value)) {
            size += text->size();
            continue;
        }
        // std::get throws when the variant holds another alternative, so this line relies on
        // content being either Text or Parts.
        for (const ContentPart& part : std::get<MessageContent::Parts>(message.content->value)) {
            if (const auto* piece = std::get_if<ContentPart::Text>(&part.value)) {
                size += piece->text.size() + 32;
            }
        }
    }
    return size;
}

// The upstream chat body. Taking the request by value drops it as soon as it is written: a large
// request is not held beside its body, nor while the answer is awaited.
std::string chat_body(ChatRequest request, bool stream) {
    // Overrides whatever the caller had set, since the flag must match how the answer is read: as
    // events by chat_stream(), as one JSON document by chat().
    request.stream = stream;
    return json::encode(request, expected_json_size(request));
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::string name, std::string api_key, std::string base_url,
                               upstream::ClientOptions options)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      client_(make_client(options)) {}

// An awaitable starts running only when awaited, and `request` is a reference, so the caller's
// object must live until then. Its content is moved out here.
asio::awaitable<std::expected<ChunkReceiver, ProviderError>> OpenAIProvider::chat_stream(
    ChatRequest&& request) const {
    upstream::Request prepared =
        json_post(url(kChatPath), api_key_, chat_body(std::move(request), true));
    // Replaces the client's default "Accept: */*".
    prepared.headers.push_back({"Accept", "text/event-stream"});

    // The task runs on the caller's own executor. It gets copies of client_ and name_, so it needs
    // nothing from this instance later.
    const auto executor = co_await asio::this_coro::executor;
    co_return start_chat_stream(executor, client_, std::move(prepared), name_);
}

asio::awaitable<std::expected<ChatResponse, ProviderError>> OpenAIProvider::chat(
    ChatRequest&& request) const {
    upstream::Request post =
        json_post(url(kChatPath), api_key_, chat_body(std::move(request), false));
    auto body = co_await fetch_success_body(client_, std::move(post));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto answer = decode_answer<ApiChatResponse>(*body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // into_response() can only be called on an rvalue: it empties the decoded answer instead of
    // copying its strings.
    co_return std::move(*answer).into_response();
}

asio::awaitable<std::expected<EmbeddingResponse, ProviderError>> OpenAIProvider::create_embeddings(
    EmbeddingRequest request) const {
    upstream::Request post = json_post(url(kEmbeddingsPath), api_key_, json::encode(request));
    auto body = co_await fetch_success_body(client_, std::move(post));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The vectors may come as number arrays or as base64 strings; ApiEmbedding's codec accepts
    // both, so the request's encoding needs no check here.
    auto answer = decode_answer<ApiEmbeddingResponse>(*body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(*answer).into_response();
}

asio::awaitable<std::expected<std::unique_ptr<SpeechStream>, ProviderError>>
OpenAIProvider::create_speech(TtsRequest request) const {
    upstream::Request post = json_post(url(kSpeechPath), api_key_, json::encode(request));
    auto opened = co_await client_.open_stream(std::move(post));
    // No response was opened at all, so only the client's message is left to report. A response
    // with a status outside 2xx is turned into an error by refusal() below.
    if (!opened) {
        co_return std::unexpected(ProviderError::Request{std::move(opened.error().message)});
    }
    // The content type is not examined: any 2xx body is audio.
    if (!is_success(opened->status())) {
        co_return std::unexpected(co_await refusal(std::move(*opened)));
    }
    co_return std::make_unique<UpstreamSpeech>(std::move(*opened));
}

asio::awaitable<std::expected<SttResponse, ProviderError>> OpenAIProvider::create_transcription(
    SttRequest request) const {
    upstream::MultipartForm form;
    form.parts.push_back(upstream::FormPart::text("model", std::move(request.model)));
    // The audio is copied into the form, while the other fields are moved; `request.file` must be
    // set.
    form.parts.push_back(upstream::FormPart::file("file", std::move(request.file_name),
                                                  std::string(kUploadContentType),
                                                  std::string(*request.file)));
    // An unset option leaves its part out of the form altogether instead of sending an empty one.
    if (request.language) {
        form.parts.push_back(upstream::FormPart::text("language", std::move(*request.language)));
    }
    if (request.prompt) {
        form.parts.push_back(upstream::FormPart::text("prompt", std::move(*request.prompt)));
    }
    // The body is a form, not JSON, so json_post() does not fit and the Authorization header is
    // added by hand.
    upstream::Request upload;
    upload.url = url(kTranscriptionsPath);
    upload.headers.push_back(bearer(api_key_));
    upload.body = std::move(form);

    auto body = co_await fetch_success_body(client_, std::move(upload));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto answer = decode_answer<SttApiResponse>(*body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(*answer).into_response();
}

}  // namespace trevalo::openai

/*
 * Answers a speech request by streaming the audio as it comes from the service. create_speech
 * reads the JSON body, logs the start and waits for the service to deliver a stream; a failure up
 * to there still becomes a 500. Once a stream exists the reply is a 200, and SpeechBody takes over
 * the request's log record, closing it when the audio ends or breaks off.
 */
#include "api/tts.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "api/client_left.hpp"
#include "api/handlers.hpp"
#include "api/log_target.hpp"
#include "api/rest_error.hpp"
#include "diag/log.hpp"
#include "http/json_body.hpp"
#include "logging/operation_logger.hpp"

namespace trevalo::api {

namespace {

using Clock = std::chrono::steady_clock;
using logging::OperationType;

// Forwards the audio blocks and closes the request's record once the audio has been passed on
// whole, or as failed when the upstream transfer broke off. Dropped early (the client left), it
// writes nothing more.
class SpeechBody final : public http::BodyStream {
  public:
    // Takes over the stream and shares the logger, since the body goes on being read after
    // create_speech has returned. `start` is the handler's, so the logged time covers the service
    // call and the whole transfer.
    SpeechBody(std::unique_ptr<providers::SpeechStream> audio, std::string model,
               Clock::time_point start, std::shared_ptr<logging::OperationLogger> operation_logger)
        : audio_(std::move(audio)),
          model_(std::move(model)),
          start_(start),
          operation_logger_(std::move(operation_logger)) {}

    boost::asio::awaitable<std::optional<std::string>> next() override {
        // Once ended, the upstream stream is not asked again and no second closing record is
        // written.
        if (ended_) co_return std::nullopt;
        std::optional<providers::SpeechItem> item = co_await audio_->next();
        // Interrupted because the client left: the request keeps only its start record.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        // Tested before the item is looked at: an interrupted read may also come back empty, which
        // would otherwise be logged as a complete transfer.
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            ended_ = true;
            co_return std::nullopt;
        }
        if (!item) {
            // Every block so far has been written: the transfer is complete.
            ended_ = true;
            operation_logger_->log_complete(OperationType::Tts, model_, logging::elapsed_ms(start_),
                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
            co_return std::nullopt;
        }
        // An item holding an error is a broken transfer. The 200 is already chosen, so the failure
        // shows only through failed() and the log.
        if (!item->has_value()) {
            ended_ = true;
            failed_ = true;
            operation_logger_->log_error(OperationType::Tts, model_, item->error(),
                                         logging::elapsed_ms(start_));
            co_return std::nullopt;
        }
        const providers::SharedBytes& block = **item;
        // A null block becomes an empty string, not nullopt, because nullopt would end the body.
        co_return block ? *block : std::string();
    }

    // The body ended because the upstream transfer broke, not because it was complete.
    bool failed() const noexcept override { return failed_; }

  private:
    std::unique_ptr<providers::SpeechStream> audio_;
    std::string model_;
    Clock::time_point start_;
    std::shared_ptr<logging::OperationLogger> operation_logger_;
    bool ended_ = false;
    // Set only together with `ended_`; a cancelled body ends without it.
    bool failed_ = false;
};

}  // namespace

boost::asio::awaitable<http::Response> create_speech(const AppState& state,
                                                     http::Request& request) {
    // A body that cannot be read as the request type is answered here, before it is counted or
    // logged.
    auto body = co_await http::read_json<CreateSpeechRequest>(request);
    if (!body) co_return std::move(body.error());

    state.metrics->record_request();
    // Copied before the fields are moved into `speech`, since the log records and the body need it
    // afterwards.
    const std::string model = body->model;
    const Clock::time_point start = Clock::now();
    const std::string message = "TTS request for " + model;
    state.operation_logger->log_start(OperationType::Tts, model, message);

    const std::shared_ptr<const service::TtsService> service = state.tts_service->copy();
    providers::TtsRequest speech{
        .model = std::move(body->model),
        .input = std::move(body->input),
        .voice = std::move(body->voice),
        .response_format = std::move(body->response_format),
        .speed = body->speed,
    };
    auto audio = co_await service->create_speech(std::move(speech));
    if (!audio) {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        // When the client has gone, the error is neither logged nor counted, and the start record
        // stays the only one.
        if (client_left(cancellation)) co_return abandoned();
        const std::string text = audio.error().to_string();
        state.operation_logger->log_error(OperationType::Tts, model, text,
                                          logging::elapsed_ms(start));
        state.metrics->record_error();
        TREVALO_LOG_ERROR(kTtsLogTarget, "TTS error: {}", text);
        co_return server_error(text);
    }

    // No complete record is written here: at this point the audio has yet to be passed on, so that
    // is left to the body.
    http::Response response = http::Response::stream(
        200, std::make_unique<SpeechBody>(std::move(*audio), model, start, state.operation_logger));
    response.headers.set("content-type", "audio/mpeg");
    co_return response;
}

}  // namespace trevalo::api

/*
 * Answers a transcription upload: reads the multipart form into a provider request, passes it to
 * the current speech-to-text service and encodes the result as JSON. read_form reports an
 * oversized form through a flag, and create_transcription turns that into a 413 before it looks at
 * the file. The operation log opens only once a usable form is there. After that the request ends
 * in a complete record, an error record or, if the client left, the start record alone.
 */
#include "api/stt.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "api/client_left.hpp"
#include "api/handlers.hpp"
#include "api/log_target.hpp"
#include "api/rest_error.hpp"
#include "diag/log.hpp"
#include "http/body.hpp"
#include "http/multipart.hpp"
#include "logging/operation_logger.hpp"

namespace trevalo::api {

namespace {

using Clock = std::chrono::steady_clock;
using logging::OperationType;

// The multipart reader's failure once the form has outgrown the body limit.
constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

http::Response form_too_large() {
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

// A whole decimal number and nothing else; anything else leaves the temperature unset.
std::optional<float> parse_temperature(std::string_view text) {
    // std::from_chars accepts no leading plus, so one is dropped first: "+0.5" is read as 0.5.
    if (text.starts_with('+')) text.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must reach the end of the text: "0.5x" stops at the x and " 0.5" fails at the
    // space, so both give nullopt, as does a value out of float's range.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Both the filter that decides whether a part is read and set_text_field go by these names; a new
// field needs an entry here and a branch there.
constexpr std::array<std::string_view, 5> kTextFields = {"model", "language", "prompt",
                                                         "response_format", "temperature"};

bool is_text_field(std::string_view name) {
    return std::find(kTextFields.begin(), kTextFields.end(), name) != kTextFields.end();
}

void set_text_field(providers::SttRequest& out, std::string_view name, std::string value) {
    if (name == "model") {
        out.model = std::move(value);
    } else if (name == "language") {
        out.language = std::move(value);
    } else if (name == "prompt") {
        out.prompt = std::move(value);
    } else if (name == "response_format") {
        out.response_format = std::move(value);
    } else if (name == "temperature") {
        out.temperature = parse_temperature(value);
    }
}

// What read_form collected. The defaults stand for fields the form leaves out, and a null `file`
// means that no file part was read whole.
struct Form {
    providers::SttRequest request{.file = nullptr, .file_name = "audio.mp3", .model = "whisper-1"};
    bool too_large = false;
};

// Reads the fields it knows, each later value replacing an earlier one. Reading stops at the end
// of the form or at its first broken part, keeping what was read whole up to there.
boost::asio::awaitable<Form> read_form(http::Multipart& multipart) {
    Form form;
    providers::SttRequest& out = form.request;
    for (;;) {
        auto part = co_await multipart.next_part();
        if (!part) {
            // Only the message tells the size limit from other failures. Any other broken part
            // ends the form quietly, and the caller goes on with the fields read so far.
            form.too_large = part.error().message == kLengthLimitExceeded;
            co_return form;
        }
        if (!*part) co_return form;
        const std::optional<std::string>& name = (*part)->name;
        // A part without a name, like one with an unknown name below, is skipped without reading
        // its content here.
        if (!name) continue;

        if (*name == "file") {
            if ((*part)->filename) out.file_name = *(*part)->filename;
            auto bytes = co_await multipart.read_bytes();
            if (!bytes) {
                form.too_large = bytes.error().message == kLengthLimitExceeded;
                co_return form;
            }
            // An empty upload still gives a non-null pointer, so it passes the caller's check for
            // a missing file.
            out.file = std::make_shared<const std::string>(std::move(*bytes));
            continue;
        }

        if (!is_text_field(*name)) continue;
        auto text = co_await multipart.read_text();
        if (!text) {
            form.too_large = text.error().message == kLengthLimitExceeded;
            co_return form;
        }
        set_text_field(out, *name, std::move(*text));
    }
}

}  // namespace

boost::asio::awaitable<http::Response> create_transcription(const AppState& state,
                                                            http::Request& request) {
    // A request that is not a usable multipart form gets the reader's own reply and is not counted
    // in the metrics.
    auto multipart = http::Multipart::from_request(request);
    if (!multipart) co_return std::move(multipart.error());

    state.metrics->record_request();
    // A form announced as too long is refused without reading any of it.
    if (const auto declared = request.body.declared_length();
        declared && *declared > http::kBodyLimit) {
        co_return form_too_large();
    }
    // The declared length may be absent, so the limit can also be hit while reading. This check
    // comes before the one for the file, since an oversized form may have lost its file part.
    Form form = co_await read_form(*multipart);
    if (form.too_large) co_return form_too_large();
    if (!form.request.file) co_return invalid_request("No file provided");

    providers::SttRequest& stt = form.request;
    // A copy, because `stt` is moved into the service call while the later log records still need
    // the model.
    const std::string model = stt.model;
    // The clock starts after the upload has been read, so the logged time leaves out the client's
    // sending.
    const Clock::time_point start = Clock::now();
    const std::string message = "STT request for " + model;
    state.operation_logger->log_start(OperationType::Stt, model, message);

    // The local handle keeps this service alive through the await, and the lock is already
    // released by then.
    const std::shared_ptr<const service::SttService> service = state.stt_service->copy();
    auto result = co_await service->create_transcription(std::move(stt));
    if (!result) {
        // Checked before the error is recorded: a failure caused by the client leaving is neither
        // logged as an error nor counted as one.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (client_left(cancellation)) co_return abandoned();
        const std::string text = result.error().to_string();
        state.operation_logger->log_error(OperationType::Stt, model, text,
                                          logging::elapsed_ms(start));
        state.metrics->record_error();
        TREVALO_LOG_ERROR(kSttLogTarget, "STT error: {}", text);
        co_return server_error(text);
    }
    state.operation_logger->log_complete(OperationType::Stt, model, logging::elapsed_ms(start),
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const TranscriptionResponse reply{
        .text = std::move(result->text),
        .language = std::move(result->language),
        .duration = result->duration,
    };
    co_return http::Response::json(200, json::encode(reply));
}

}  // namespace trevalo::api

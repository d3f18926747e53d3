#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "upstream/detail/completion.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::upstream::detail {

struct ClientCore;
class StreamChannel;

// One request in flight: its easy handle, the bytes it sends and the answer as it arrives. Made
// on the caller's thread without touching curl; everything after `begin` runs on the curl thread,
// which alone holds strong references once the request was handed over.
class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    using WholeResult = std::expected<Response, HttpError>;
    using OpenResult = std::expected<StreamingResponse, HttpError>;

    // Validates the request; nothing is sent yet. A stop requested on `stop` aborts the transfer.
    static std::expected<std::shared_ptr<Transfer>, HttpError> create(
        std::shared_ptr<const ClientCore> core, Request request, bool streamed,
        std::stop_token stop = {});

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    void set_completion(Completion<WholeResult> completion) { completion_ = std::move(completion); }
    void set_completion(Completion<OpenResult> completion) { completion_ = std::move(completion); }

    // Posts an abort for a transfer that may already be gone.
    static void request_abort(const std::weak_ptr<Transfer>& transfer);

    // Whether a stop was requested; any thread. A stop that came before the transfer reached the
    // curl thread had nothing to abort yet, so the curl thread asks before starting it.
    bool stop_requested() const noexcept { return stop_.stop_requested(); }

    // Curl thread only.
    CURL* easy() const { return easy_; }
    std::expected<void, HttpError> begin();  // makes and configures the easy handle
    void finish(CURLcode code);              // after removal from the multi handle
    void cancel();                           // likewise, for an abort
    void fail(HttpError error);              // before it ever reached the multi handle
    void keep_until_exit();                  // the curl thread stops with this transfer in flight
    // Hands the StreamingResponse to the waiting coroutine (streamed transfers; once only). The
    // engine calls it at the end of the round of curl work in which the head arrived.
    void open();

    struct PartSource {
        std::string_view data;
        std::size_t offset = 0;
    };

  private:
    // Runs on the thread that requests the stop.
    struct AbortOnStop {
        std::weak_ptr<Transfer> transfer;
        void operator()() const { request_abort(transfer); }
    };

    Transfer(std::shared_ptr<const ClientCore> core, Request request, std::string scheme,
             std::string redacted_url, bool streamed);

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_write(char* data, size_t size, size_t count, void* self);

    std::expected<void, HttpError> configure();
    void header_line(std::string_view line);
    HttpError error_for(CURLcode code) const;

    const std::shared_ptr<const ClientCore> core_;
    const Request request_;
    const std::string scheme_;
    const std::string redacted_url_;
    const bool streamed_;
    std::shared_ptr<StreamChannel> channel_;  // streamed transfers only
    std::stop_token stop_;
    std::optional<std::stop_callback<AbortOnStop>> abort_on_stop_;

    std::variant<std::monostate, Completion<WholeResult>, Completion<OpenResult>> completion_;

    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_mime* mime_ = nullptr;
    std::vector<std::unique_ptr<PartSource>> part_sources_;
    char error_buffer_[CURL_ERROR_SIZE] = {};

    // The answer being received.
    std::uint16_t status_ = 0;
    Headers headers_;
    bool block_has_location_ = false;
    bool headers_complete_ = false;  // the final answer's header block has ended
    bool opened_ = false;
    std::string body_;
};

}  // namespace trevalo::upstream::detail

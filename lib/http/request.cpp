/*
 * Gives requests their body and target handling. RequestBody forwards reads to its BodySource, or
 * acts as an ended body when it has none; MemorySource serves bodies built in code from a queue of
 * pieces. The path and query are cut out of the target on each call, without decoding.
 */
#include "http/request.hpp"

#include <deque>

namespace trevalo::http {

namespace {

class MemorySource final : public BodySource {
  public:
    explicit MemorySource(std::vector<std::string> chunks) {
        for (auto& chunk : chunks) {
            length_ += chunk.size();
            // Empty pieces are dropped because an empty piece means the end of the body to
            // readers; one in the middle would cut off the rest.
            if (!chunk.empty()) chunks_.push_back(std::move(chunk));
        }
    }

    asio::awaitable<std::expected<std::string, BodyError>> read_chunk() override {
        co_return next();
    }
    // Memory never has to wait, so this always has an answer and takes from the same queue as
    // read_chunk.
    std::optional<std::expected<std::string, BodyError>> try_read_chunk() override {
        return next();
    }

    std::optional<std::uint64_t> declared_length() const noexcept override { return length_; }

  private:
    std::string next() {
        // Once drained, every further call reports the end again.
        if (chunks_.empty()) return std::string();
        std::string chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }

    std::deque<std::string> chunks_;
    std::uint64_t length_ = 0;
};

// The path of an origin-form ("/a?b") or absolute-form ("http://h/a?b") target.
std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
            const auto authority_end = target.find_first_of("/?", scheme + 3);
            if (authority_end == std::string_view::npos) return "/";
            target.remove_prefix(authority_end);
            if (target.starts_with('?')) return "/";
        }
    }
    return target.substr(0, target.find('?'));
}

}  // namespace

std::string_view version_text(Version version) noexcept {
    return version == Version::Http10 ? "HTTP/1.0" : "HTTP/1.1";
}

RequestBody RequestBody::from_bytes(std::string bytes) {
    std::vector<std::string> chunks;
    chunks.push_back(std::move(bytes));
    return from_chunks(std::move(chunks));
}

RequestBody RequestBody::from_chunks(std::vector<std::string> chunks) {
    return RequestBody(std::make_unique<MemorySource>(std::move(chunks)));
}

namespace {

// read_chunk below is not a coroutine itself, so it needs an awaitable to return when there is no
// source.
asio::awaitable<std::expected<std::string, BodyError>> no_body_chunk() {
    co_return std::string();
}

}  // namespace

// The source's own read, not a coroutine around it: no frame of its own.
asio::awaitable<std::expected<std::string, BodyError>> RequestBody::read_chunk() {
    if (!source_) return no_body_chunk();
    return source_->read_chunk();
}

std::optional<std::expected<std::string, BodyError>> RequestBody::try_read_chunk() {
    if (!source_) return std::string();
    return source_->try_read_chunk();
}

std::optional<std::uint64_t> RequestBody::declared_length() const noexcept {
    // Without a source the length is known to be zero, which differs from no length having been
    // announced.
    if (!source_) return 0;
    return source_->declared_length();
}

Request Request::make(std::string method, std::string target, Version version) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.version = version;
    return request;
}

std::string_view Request::path() const noexcept {
    return target_path(target);
}

std::string_view Request::query() const noexcept {
    // The first question mark starts the query; later ones belong to it.
    const auto question = target.find('?');
    return question == std::string::npos ? std::string_view()
                                         : std::string_view(target).substr(question + 1);
}

}  // namespace trevalo::http

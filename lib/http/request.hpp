#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

enum class Version : std::uint8_t { Http10 = 10, Http11 = 11 };

// "HTTP/1.0" or "HTTP/1.1".
std::string_view version_text(Version version) noexcept;

// Values that layers attach to a request for the layers and handlers inside
// them, one per type: `values.insert(BasePath{...})`, `values.get<BasePath>()`.
class RequestValues {
  public:
    // Stores `value`, replacing an earlier value of the same type.
    template <typename T>
    void insert(T value) {
        if (T* existing = get<T>()) {
            *existing = std::move(value);
        } else {
            if (values_.empty()) values_.reserve(kUsualCount);
            values_.emplace_back(std::move(value));
        }
    }

    template <typename T>
    T* get() noexcept {
        for (auto& value : values_) {
            if (T* typed = std::any_cast<T>(&value)) return typed;
        }
        return nullptr;
    }

    template <typename T>
    const T* get() const noexcept {
        for (const auto& value : values_) {
            if (const T* typed = std::any_cast<T>(&value)) return typed;
        }
        return nullptr;
    }

  private:
    // Room for what the usual layers attach, so that the list does not grow value by value.
    static constexpr std::size_t kUsualCount = 6;
    std::vector<std::any> values_;
};

// Why a request body could not be read (the peer went away, broken chunked
// framing, ...): the text ends up after "Failed to buffer the request body: ".
struct BodyError {
    std::string reason;
};

// Where the bytes of a request body come from: the connection, or memory.
class BodySource {
  public:
    virtual ~BodySource() = default;

    // The next piece of the body; an empty piece once the body has ended.
    virtual asio::awaitable<std::expected<std::string, BodyError>> read_chunk() = 0;

    // What read_chunk would give, when that is at hand without waiting (a body the connection
    // already holds, its end, its failure); none when it would wait. Readers ask this first, so
    // that a body that came whole with its head costs no coroutine.
    virtual std::optional<std::expected<std::string, BodyError>> try_read_chunk() {
        return std::nullopt;
    }

    // The length the request announced, when it announced one.
    virtual std::optional<std::uint64_t> declared_length() const noexcept = 0;
};

// A request body, read on demand: nothing is read from the connection until
// an extractor asks for it.
class RequestBody {
  public:
    // An empty body.
    RequestBody() = default;
    explicit RequestBody(std::unique_ptr<BodySource> source) noexcept
        : source_(std::move(source)) {}

    // A body held in memory, handed out in the given pieces (for requests
    // made in code and for tests of readers over arbitrary splits).
    static RequestBody from_bytes(std::string bytes);
    static RequestBody from_chunks(std::vector<std::string> chunks);

    asio::awaitable<std::expected<std::string, BodyError>> read_chunk();
    std::optional<std::expected<std::string, BodyError>> try_read_chunk();
    std::optional<std::uint64_t> declared_length() const noexcept;

  private:
    std::unique_ptr<BodySource> source_;
};

// One HTTP request as layers and handlers see it.
struct Request {
    std::string method;  // as received: "GET", "POST", ...
    std::string target;  // the request target as received, query included
    std::string path;    // the target's path, not decoded
    std::string query;   // the raw text after "?", empty when there is none
    Version version = Version::Http11;
    Headers headers;
    RequestValues values;
    RequestBody body;

    // A request with `path` and `query` split from `target`.
    static Request make(std::string method, std::string target, Version version = Version::Http11);
};

}  // namespace trevalo::http

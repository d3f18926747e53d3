/*
 * Checks how a request body is buffered under `kBodyLimit` and then turned into a typed record,
 * and which refusal response comes back when a step fails. Bodies come from ready bytes, from
 * chunks or from a scripted source, and `run` drives the awaitables to their result. The JSON
 * cases go through `read_json<Sample>`, which uses the `Record` specialization below to tie keys
 * to members. Refusals are compared by status and text, so their wording is pinned here too.
 */
#include "http/body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/json_body.hpp"
#include "json/codec.hpp"
#include "run.hpp"

namespace trevalo::http {
namespace {

// One required string and one optional unsigned 32-bit count are enough to provoke both a
// missing-field error and an out-of-range error.
struct Sample {
    std::string model;
    std::optional<std::uint32_t> max_tokens;
};

}  // namespace
}  // namespace trevalo::http

// A specialization has to be declared in a namespace that encloses the primary template and before
// its first use, so the test namespace is closed here and reopened afterwards.
template <>
struct trevalo::json::Record<trevalo::http::Sample> {
    // The name reaches the client: the `not an object` case looks for `struct Sample` in the
    // refusal text.
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{
        json::required("model", &trevalo::http::Sample::model),
        json::optional("max_tokens", &trevalo::http::Sample::max_tokens),
    };
};

namespace trevalo::http {
namespace {

using testing::run;

// A null `content_type` leaves the header out, which is a different case from sending it empty.
Request post_with(std::vector<std::string> chunks, std::optional<std::string> content_type) {
    Request request = Request::make("POST", "/v1/chat/completions");
    if (content_type) request.headers.append("Content-Type", *content_type);
    request.body = RequestBody::from_chunks(std::move(chunks));
    return request;
}

// A body source that announces no length and can fail, like a chunked body.
class ScriptedSource final : public BodySource {
  public:
    explicit ScriptedSource(std::vector<std::string> chunks, bool fail_at_end)
        : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}

    // Hands out one stored chunk per call. After the last it gives an error if `fail_at_end_` is
    // set, otherwise an empty string, which is this source's sole sign of the end.
    asio::awaitable<std::expected<std::string, BodyError>> read_chunk() override {
        if (next_ < chunks_.size()) co_return chunks_[next_++];
        if (fail_at_end_) co_return std::unexpected(BodyError{"connection reset"});
        co_return std::string();
    }
    // With no length to compare up front, the limit can only be enforced by counting bytes as they
    // are read.
    std::optional<std::uint64_t> declared_length() const noexcept override { return std::nullopt; }

  private:
    std::vector<std::string> chunks_;
    // Stops at `chunks_.size()`, so calls past the last chunk keep giving the same ending.
    std::size_t next_ = 0;
    bool fail_at_end_;
};

TEST(ReadBodyTest, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
    const std::string at_limit(kBodyLimit, 'x');
    struct Case {
        std::string name;
        // Makes the body when the case runs. An initializer list copies its elements, which a
        // `std::function` allows even if a body that owns a `unique_ptr` source does not.
        std::function<RequestBody()> body;
        std::uint16_t refusal;  // 0: read
        std::size_t length;
    };
    auto unannounced = [](std::vector<std::string> chunks) {
        return RequestBody(std::make_unique<ScriptedSource>(std::move(chunks), false));
    };
    const std::vector<Case> cases = {
        {"announced at limit", [&] { return RequestBody::from_bytes(at_limit); }, 0, kBodyLimit},
        {"announced over", [&] { return RequestBody::from_bytes(at_limit + "x"); }, 413, 0},
        {"streamed at limit",
         [&] {
             // The chunks of 1000 and `kBodyLimit - 1000` bytes add up to exactly the limit, so
             // the running count must carry over from one chunk to the next.
             return unannounced({at_limit.substr(0, 1000), at_limit.substr(1000)});
         },
         0, kBodyLimit},
        {"streamed over",
         [&] {
             return unannounced({at_limit, "x"});
         },
         413, 0},
        {"empty", [] { return RequestBody(); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = Request::make("POST", "/");
        request.body = c.body();
        auto body = run(read_body(request));
        if (c.refusal == 0) {
            // ASSERT leaves the test on failure, so the value is not read from a result that holds
            // an error.
            ASSERT_TRUE(body.has_value());
            EXPECT_EQ(body->size(), c.length);
        } else {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error().status, c.refusal);
            EXPECT_EQ(body.error().bytes(),
                      "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(body.error().headers.get("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(ReadBodyTest, ABrokenBodyIsRefusedWithItsReason) {
    Request request = Request::make("POST", "/");
    // Yields `{` and then fails. A transport failure gives 400 rather than 413, with the source's
    // own message after the shared prefix.
    request.body =
        RequestBody(std::make_unique<ScriptedSource>(std::vector<std::string>{"{"}, true));
    auto body = run(read_body(request));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().status, 400);
    EXPECT_EQ(body.error().bytes(), "Failed to buffer the request body: connection reset");
}

TEST(JsonBodyTest, MediaTypes) {
    struct Case {
        std::optional<std::string> content_type;
        bool accepted;
    };
    // Accepted are `application/json` and `application/` subtypes ending in `+json`, in either
    // case. The suffix must come last, so `json+xml` is refused. A malformed parameter spoils a
    // matching type: a charset without a value, an unclosed quote or a non-ASCII name.
    for (const auto& c : std::vector<Case>{
             {"application/json", true},
             {"application/json; charset=utf-8", true},
             {"Application/JSON;charset=\"utf-8\"", true},
             {"application/vnd.api+json", true},
             {"application/problem+JSON", true},
             {std::nullopt, false},
             {"", false},
             {"text/plain", false},
             {"text/json", false},
             {"application/jsonx", false},
             {"application/json+xml", false},
             {"application/", false},
             {"application json", false},
             {"application/json; charset", false},
             {"application/json; charset=\"utf-8", false},
             {"application/json; \xC3\xA9=1", false},
         }) {
        Headers headers;
        if (c.content_type) headers.append("content-type", *c.content_type);
        EXPECT_EQ(has_json_content_type(headers), c.accepted) << c.content_type.value_or("(none)");
    }
}

// The second header alone would be accepted, so a search through all the values would wrongly pass
// here.
TEST(JsonBodyTest, OnlyTheFirstContentTypeCounts) {
    Headers headers;
    headers.append("content-type", "text/plain");
    headers.append("content-type", "application/json");
    EXPECT_FALSE(has_json_content_type(headers));
}

// Inputs that break several rules show which check comes first: content type (415), length (413),
// syntax (400), then shape (422). The body `{` is bad JSON, yet under `text/plain` it gives 415;
// `kBodyLimit + 1` braces give 413.
TEST(JsonBodyTest, RefusalsInOrderOfTheirChecks) {
    struct Case {
        std::string name;
        std::optional<std::string> content_type;
        std::string body;
        std::uint16_t status;
        std::string text_prefix;
        // Empty asks for nothing more, because `find("")` returns 0 and not `npos`.
        std::string text_contains;
    };
    const std::string json = "application/json";
    const std::vector<Case> cases = {
        {"no content type", std::nullopt, R"({"model":"m"})", 415,
         "Expected request with `Content-Type: application/json`", ""},
        {"text/plain beats a broken body", "text/plain", "{", 415,
         "Expected request with `Content-Type: application/json`", ""},
        {"too long beats bad JSON", json, std::string(kBodyLimit + 1, '{'), 413,
         "Failed to buffer the request body: length limit exceeded", ""},
        {"empty body", json, "", 400, "Failed to parse the request body as JSON: ", "line 1"},
        {"truncated", json, R"({"model":)", 400,
         "Failed to parse the request body as JSON: ", "line 1"},
        {"not an object", json, R"("text")", 422,
         "Failed to deserialize the JSON body into the target type: ", "struct Sample"},
        {"missing field", json, R"({"max_tokens":1})", 422,
         "Failed to deserialize the JSON body into the target type: ", "`model`"},
        {"negative count", json, R"({"model":"m","max_tokens":-1})", 422,
         "Failed to deserialize the JSON body into the target type: max_tokens: ", "u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = post_with({c.body}, c.content_type);
        auto sample = run(read_json<Sample>(request));
        ASSERT_FALSE(sample.has_value());
        const Response& refusal = sample.error();
        EXPECT_EQ(refusal.status, c.status);
        EXPECT_EQ(refusal.headers.get("content-type"), "text/plain; charset=utf-8");
        // For a bad field the prefix includes its key, as in `max_tokens: `. The detail after the
        // prefix is matched loosely, by one fragment.
        EXPECT_TRUE(refusal.bytes().starts_with(c.text_prefix)) << refusal.bytes();
        EXPECT_NE(refusal.bytes().find(c.text_contains), std::string::npos) << refusal.bytes();
    }
}

TEST(JsonBodyTest, ReadsTheRecordAtTheLimit) {
    // Padding with blanks keeps the JSON valid at exactly 2 MiB.
    std::string body = R"({"model":"m","max_tokens":7})";
    // The record text is 28 bytes, so with a limit of 2,097,152 this appends 2,097,124 blanks.
    // JSON allows whitespace after the value.
    body.append(kBodyLimit - body.size(), ' ');
    // The first chunk is `{"mod`, which cuts a key in two, so neither chunk is valid JSON alone.
    Request request =
        post_with({body.substr(0, 5), body.substr(5)}, "application/json; charset=utf-8");
    auto sample = run(read_json<Sample>(request));
    ASSERT_TRUE(sample.has_value()) << sample.error().bytes();
    EXPECT_EQ(sample->model, "m");
    EXPECT_EQ(sample->max_tokens, 7u);
}

}  // namespace
}  // namespace trevalo::http

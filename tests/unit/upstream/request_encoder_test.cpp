#include "upstream/detail/request_encoder.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace trevalo::upstream::detail {
namespace {

UrlParts url(const std::string& text) {
    auto parts = inspect_url(text);
    EXPECT_TRUE(parts) << text;
    return parts.value_or(UrlParts{});
}

Request json_post(std::vector<Header> headers, std::string body) {
    Request request;
    request.url = "https://api.openai.com/v1/chat/completions?api-version=2";
    request.headers = std::move(headers);
    request.body = Body{"application/json", std::move(body)};
    return request;
}

TEST(RequestEncoder, WritesHeadsAsCurlDid) {
    Request get;
    get.method = Method::Get;
    get.headers = {{"X-Empty", ""}, {"X-Trace", "t1"}};

    Request own_accept = json_post({{"Accept", "text/event-stream"}}, "{}");
    Request own_type = json_post({{"content-type", "application/json; charset=utf-8"}}, "{}");
    Request untyped = json_post({}, "raw");
    std::get<Body>(untyped.body).content_type.clear();
    Request bodiless;
    Request framed = json_post({{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}, "{}");
    Request own_host = json_post({{"X-A", "1"}, {"Host", "front.example"}}, "{}");

    const struct {
        const char* name;
        Request request;
        std::string url;
        HeadOptions options;
        std::string head;
    } cases[] = {
        {"json post",
         json_post({{"Authorization", "Bearer sk-test"}, {"OpenAI-Beta", "assistants=v2"}}, "{}"),
         "https://api.openai.com/v1/chat/completions?api-version=2",
         {.body_size = 2},
         "POST /v1/chat/completions?api-version=2 HTTP/1.1\r\n"
         "Host: api.openai.com\r\n"
         "Authorization: Bearer sk-test\r\n"
         "OpenAI-Beta: assistants=v2\r\n"
         "Accept: */*\r\n"
         "Content-Type: application/json\r\n"
         "Content-Length: 2\r\n"
         "\r\n"},
        {"get with an empty header value",
         get,
         "http://127.0.0.1:8080/health",
         {},
         "GET /health HTTP/1.1\r\n"
         "Host: 127.0.0.1:8080\r\n"
         "X-Empty:\r\n"
         "X-Trace: t1\r\n"
         "Accept: */*\r\n"
         "\r\n"},
        {"own accept replaces the default",
         own_accept,
         "https://h/s",
         {.body_size = 2},
         "POST /s HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
        {"own content type replaces the body's",
         own_type,
         "https://h/s",
         {.body_size = 2},
         "POST /s HTTP/1.1\r\nHost: h\r\ncontent-type: application/json; charset=utf-8\r\n"
         "Accept: */*\r\nContent-Length: 2\r\n\r\n"},
        {"body without a type",
         untyped,
         "https://h/s",
         {.body_size = 3},
         "POST /s HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nContent-Length: 3\r\n\r\n"},
        {"post without a body",
         bodiless,
         "https://h/s",
         {},
         "POST /s HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {"own framing headers left out",
         framed,
         "https://h/s",
         {.body_size = 2},
         "POST /s HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
        {"own host replaces the default",
         own_host,
         "https://h/s",
         {.body_size = 2},
         "POST /s HTTP/1.1\r\nHost: front.example\r\nX-A: 1\r\nAccept: */*\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
        {"absolute form through a proxy",
         get,
         "http://[::1]:8080/health?x=1",
         {.absolute_form = true, .proxy_authorization = "Basic dTpw"},
         "GET http://[::1]:8080/health?x=1 HTTP/1.1\r\n"
         "Host: [::1]:8080\r\n"
         "Proxy-Authorization: Basic dTpw\r\n"
         "Proxy-Connection: Keep-Alive\r\n"
         "X-Empty:\r\n"
         "X-Trace: t1\r\n"
         "Accept: */*\r\n"
         "\r\n"},
        {"absolute form without proxy credentials",
         bodiless,
         "http://h/p",
         {.absolute_form = true},
         "POST http://h/p HTTP/1.1\r\nHost: h\r\n"
         "Proxy-Connection: Keep-Alive\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {"credentials dropped for another origin",
         json_post({{"authorization", "Bearer sk-test"},
                    {"Cookie", "session=1"},
                    {"Host", "first.example"},
                    {"X-Trace", "t1"}},
                   "{}"),
         "https://other.example/landing",
         {.send_authorization = false, .body_size = 2},
         "POST /landing HTTP/1.1\r\nHost: other.example\r\nX-Trace: t1\r\nAccept: */*\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_request_head(c.request, url(c.url), c.options), c.head);
    }
}

TEST(RequestEncoder, WritesMultipartFormsAsCurlDid) {
    const std::string audio("ID3\0\r\n--\xFF binary", 16);
    Request request;
    request.url = "https://api.openai.com/v1/audio/transcriptions";
    request.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "text/plain"}};
    request.body = MultipartForm{{
        FormPart::text("model", "whisper-1"),
        FormPart::file("file", "spe\"ech\r\n.mp3", "audio/mpeg", audio),
        FormPart::text("na\"me", ""),
    }};
    const std::string boundary = "------------------------0123456789abcdef";
    const std::string body = encode_multipart(std::get<MultipartForm>(request.body), boundary);
    EXPECT_EQ(body,
              "--------------------------0123456789abcdef\r\n"
              "Content-Disposition: form-data; name=\"model\"\r\n"
              "\r\n"
              "whisper-1\r\n"
              "--------------------------0123456789abcdef\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"spe%22ech%0D%0A.mp3\"\r\n"
              "Content-Type: audio/mpeg\r\n"
              "\r\n" +
                  audio +
                  "\r\n"
                  "--------------------------0123456789abcdef\r\n"
                  "Content-Disposition: form-data; name=\"na%22me\"\r\n"
                  "\r\n"
                  "\r\n"
                  "--------------------------0123456789abcdef--\r\n");
    EXPECT_EQ(encode_multipart(MultipartForm{}, boundary),
              "--------------------------0123456789abcdef--\r\n");

    const HeadOptions options{.multipart_boundary = boundary, .body_size = body.size()};
    EXPECT_EQ(encode_request_head(request, url(request.url), options),
              "POST /v1/audio/transcriptions HTTP/1.1\r\n"
              "Host: api.openai.com\r\n"
              "Authorization: Bearer sk-test\r\n"
              "Accept: */*\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Content-Type: multipart/form-data; "
                  "boundary=------------------------0123456789abcdef\r\n\r\n");
}

TEST(RequestEncoder, DrawsFreshBoundaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string boundary = random_boundary();
        ASSERT_EQ(boundary.size(), 40u);
        EXPECT_EQ(boundary.substr(0, 24), std::string(24, '-'));
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 24), std::string::npos)
            << boundary;
        seen.insert(boundary);
    }
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace trevalo::upstream::detail

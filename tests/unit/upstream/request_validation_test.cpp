#include <gtest/gtest.h>

#include <string>

#include "upstream/request.hpp"

namespace trevalo::upstream {
namespace {

const std::string kSecret = "sk-secret-123";

Request request_with_header(std::string name, std::string value) {
    Request request;
    request.url = "https://api.openai.com/v1/chat/completions";
    request.headers = {{"Authorization", "Bearer " + kSecret}, {std::move(name), std::move(value)}};
    request.body = Body{"application/json", "{}"};
    return request;
}

TEST(RequestValidation, AcceptsOrdinaryRequests) {
    EXPECT_TRUE(validate(request_with_header("X-Tab", "a\tb")));
    EXPECT_TRUE(validate(request_with_header("X-Utf8", "caf\xC3\xA9")));
    EXPECT_TRUE(validate(request_with_header("X-Empty", "")));

    Request get;
    get.method = Method::Get;
    get.url = "http://127.0.0.1:8080/health";
    EXPECT_TRUE(validate(get));
}

TEST(RequestValidation, RefusesControlCharactersInHeaderValuesWithoutShowingThem) {
    const std::string values[] = {"Bearer " + kSecret + "\r\nX-Injected: 1",
                                  "a\nb",
                                  std::string("a\0b", 3),
                                  "\x01",
                                  "\x7F",
                                  "a\rb"};
    for (const std::string& bad : values) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        auto checked = validate(request_with_header("Authorization", bad));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, HttpErrorKind::InvalidRequest);
        EXPECT_NE(checked.error().message.find("Authorization"), std::string::npos);
        EXPECT_EQ(checked.error().message.find(kSecret), std::string::npos);
        EXPECT_EQ(checked.error().message.find('\n'), std::string::npos);
    }
}

TEST(RequestValidation, RefusesMalformedRequests) {
    const auto refused = [](const Request& request) {
        auto checked = validate(request);
        return !checked && checked.error().kind == HttpErrorKind::InvalidRequest;
    };
    EXPECT_TRUE(refused(request_with_header("", "v")));
    EXPECT_TRUE(refused(request_with_header("Two Words", "v")));
    EXPECT_TRUE(refused(request_with_header("X:Y", "v")));
    EXPECT_TRUE(refused(request_with_header("X\r\nY", "v")));

    for (const char* url : {"", "/v1/chat", "api.openai.com/v1", "ftp://example.com/",
                            "file:///etc/passwd", "https://exa mple.com/"}) {
        SCOPED_TRACE(url);
        Request request = request_with_header("X-Ok", "v");
        request.url = url;
        EXPECT_TRUE(refused(request));
    }

    Request typed = request_with_header("X-Ok", "v");
    typed.body = Body{"application/json\r\nX-Injected: 1", "{}"};
    EXPECT_TRUE(refused(typed));

    Request form = request_with_header("X-Ok", "v");
    form.body = MultipartForm{{FormPart::file("file", "a.mp3", "audio/mpeg\n", "bytes")}};
    EXPECT_TRUE(refused(form));
    form.body = MultipartForm{{FormPart::text(std::string("na\0me", 5), "v")}};
    EXPECT_TRUE(refused(form));

    Request get_with_body = request_with_header("X-Ok", "v");
    get_with_body.method = Method::Get;
    EXPECT_TRUE(refused(get_with_body));
}

}  // namespace
}  // namespace trevalo::upstream

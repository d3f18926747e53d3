/*
 * Exercises two parsers of the fake upstream without starting a server: one reads directives out
 * of a model name into a Behaviour, the other splits a multipart form into its parts. Each works
 * on plain strings, so the tests are tables or literals fed straight in. The model tests also fix
 * what is ignored, and the multipart tests fix which malformed forms give an error instead of
 * parts.
 */
#include <gtest/gtest.h>

#include "fake_upstream/behaviour.hpp"
#include "fake_upstream/multipart.hpp"

namespace trevalo::fake_upstream {
namespace {

using std::chrono::milliseconds;

TEST(ModelDirectives, ReadFromModelName) {
    struct Case {
        std::string_view model;
        Behaviour expected;
    };
    // Builds an expected value from a default Behaviour with only the named fields changed. A row
    // therefore also asserts that its directive left the other compared fields alone; `{}` asserts
    // that the name changed nothing.
    auto with = [](auto change) {
        Behaviour b;
        change(b);
        return b;
    };
    const Case cases[] = {
        {"gpt-4o-mini", {}},
        {"openai/gpt-4o:free", {}},
        {"fail-429", with([](Behaviour& b) { b.status = 429; })},
        {"status-599", with([](Behaviour& b) { b.status = 599; })},
        {"fail-1099", {}},  // out of the status range: an ordinary name
        {"fail-99", {}},
        {"reset", with([](Behaviour& b) { b.fault = Fault::reset; })},
        {"x+hang", with([](Behaviour& b) { b.fault = Fault::hang; })},
        {"stall", with([](Behaviour& b) { b.fault = Fault::stall; })},
        {"cut-after-3", with([](Behaviour& b) { b.cut_after = 3; })},
        {"chunks-0", with([](Behaviour& b) { b.chunks = 0; })},
        {"chunks-99999999", with([](Behaviour& b) { b.chunks = kMaxChunks; })},
        {"delay-25", with([](Behaviour& b) { b.chunk_delay = milliseconds{25}; })},
        {"delay-9999999", with([](Behaviour& b) { b.chunk_delay = kMaxDelay; })},
        {"slow-first-byte", with([](Behaviour& b) { b.first_byte_delay = kDefaultSlowFirstByte; })},
        {"slow-first-byte-7", with([](Behaviour& b) { b.first_byte_delay = milliseconds{7}; })},
        {"m/bad-json,wrong-shape:wrong-content-type",
         with([](Behaviour& b) { b.bad_json = b.wrong_shape = b.wrong_content_type = true; })},
        {"no-done+no-usage+error-event+tools",
         with([](Behaviour& b) { b.no_done = b.no_usage = b.error_event = b.tools = true; })},
        {"tools-2+reset-1+chunks-x+chunks-", {}},  // numbers on flags, bad numbers: ignored
        {"++chunks-5//", with([](Behaviour& b) { b.chunks = 5; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The defaults passed in are the same ones `with` starts from, so an ignored directive
        // shows up as equality with them.
        const auto b = parse_behaviour(c.model, Behaviour{});
        const auto& e = c.expected;
        EXPECT_EQ(b.status, e.status);
        EXPECT_EQ(b.fault, e.fault);
        EXPECT_EQ(b.cut_after, e.cut_after);
        EXPECT_EQ(b.chunks, e.chunks);
        EXPECT_EQ(b.chunk_delay, e.chunk_delay);
        EXPECT_EQ(b.first_byte_delay, e.first_byte_delay);
        EXPECT_EQ(std::tuple(b.bad_json, b.wrong_shape, b.wrong_content_type, b.no_done, b.no_usage,
                             b.error_event, b.tools),
                  std::tuple(e.bad_json, e.wrong_shape, e.wrong_content_type, e.no_done, e.no_usage,
                             e.error_event, e.tools));
    }
}

TEST(ModelDirectives, KeepDefaultsTheNameDoesNotSet) {
    // Both fields differ from a fresh Behaviour on purpose: chunks-2 must replace the 7, and the
    // delay of 3 ms must survive because the name says nothing about it.
    Behaviour defaults;
    defaults.chunks = 7;
    defaults.chunk_delay = milliseconds{3};
    const auto b = parse_behaviour("m+chunks-2", defaults);
    EXPECT_EQ(b.chunks, 2u);
    EXPECT_EQ(b.chunk_delay, milliseconds{3});
}

TEST(Multipart, SplitsAWellFormedForm) {
    using namespace std::string_literals;
    // Covers text before the first boundary, blanks after a boundary, header names and values in
    // another case, a quoted semicolon and an unquoted name. The second part holds a NUL and a
    // near miss of the boundary, so the literal needs its `s` suffix: a plain C string would stop
    // at the NUL.
    const std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
        "whisper-1\r\n"
        "--XyZ  \r\n"
        "content-disposition: FORM-DATA; filename=\"a;b.mp3\"; name=file\r\n"
        "Content-Type: audio/mpeg\r\n\r\n"
        "\r\n--Xy\0bytes\r\n"
        "--XyZ--\r\n"s;
    const auto parts = parse_multipart("multipart/form-data; boundary=\"XyZ\"", body);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "model");
    EXPECT_EQ((*parts)[0].data, "whisper-1");
    EXPECT_FALSE((*parts)[0].filename);
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, "a;b.mp3");
    EXPECT_EQ((*parts)[1].content_type, "audio/mpeg");
    // The length is explicit because of the NUL: 2 for the line break, 4 for "--Xy", 1 for the NUL
    // and 5 for "bytes" make 12.
    EXPECT_EQ((*parts)[1].data, std::string("\r\n--Xy\0bytes", 12));
}

TEST(Multipart, RefusesMalformedForms) {
    // A valid part, so the first three rows can fail only through their content type or boundary.
    const std::string ok_part = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n";
    struct Case {
        std::string_view content_type;
        std::string body;
    };
    // The later rows break the body itself: no name, a header line without a colon, headers that
    // never reach their blank line, and a boundary followed by other characters.
    const Case cases[] = {
        {"application/json", ok_part + "--b--"},
        {"multipart/form-data", ok_part + "--b--"},
        {"multipart/form-data; boundary=", ok_part + "--b--"},
        {"multipart/form-data; boundary=b", ""},
        {"multipart/form-data; boundary=b", ok_part},  // no closing delimiter
        {"multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--"},
        {"multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nv\r\n--b--"},
        {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=x"},
        {"multipart/form-data; boundary=b", "--bjunk\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_FALSE(parse_multipart(c.content_type, c.body));
    }
}

}  // namespace
}  // namespace trevalo::fake_upstream

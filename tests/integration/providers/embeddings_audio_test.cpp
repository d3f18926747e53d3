/*
 * Covers the provider's other calls against the fake upstream: embeddings, speech and
 * transcription. Each group checks the request as logged by the upstream, the decoded result, and
 * how failures are reported. Embeddings and transcription give one result or one error, while
 * speech gives a stream that can fail either on opening or later, which speak() flattens into a
 * Speech value. The model string selects the upstream's behaviour, and expect_refused() holds the
 * checks shared by failures that produce no result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_upstream/multipart.hpp"
#include "fixture.hpp"

namespace trevalo::providers::testing {
namespace {

using Kind = ProviderError::Kind;

struct Refusal {
    std::string model;
    Kind kind;
    std::string start;  // of the display text
};

// A template because the calls return different result types; it needs only the test for a value
// and error(). The fatal assertion leaves just this helper, so a caller looping over cases goes on
// to the next one.
template <class Result>
void expect_refused(const Result& result, const Refusal& c) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    const std::string text = result.error().to_string();
    // Only the start is compared, since the rest may hold an address or decoder details.
    EXPECT_TRUE(text.starts_with(c.start)) << text;
    EXPECT_EQ(text.find(kTestKey), std::string::npos);
}

// Sends the same request with and without Base64 and a single text in between, then checks all
// three logged bodies in that order.
TEST(OpenAIEmbeddings, PostsTheRequestAndReturnsTheAnswerUnchanged) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    EmbeddingRequest request{"m", EmbeddingInput{EmbeddingInput::Multiple{"a", "bb"}}, std::nullopt,
                             3, std::nullopt};
    auto response = run(io, provider->create_embeddings(request));
    ASSERT_TRUE(response) << response.error().to_string();
    // Each vector tells its input apart: the first number equals the index and the second the text
    // length, so "a" gives {0, 1, 0.5} and "bb" gives {1, 2, 0.5}. Swapped or mixed-up items would
    // show.
    const EmbeddingResponse expected{
        "list",
        {{"embedding", {0.0f, 1.0f, 0.5f}, 0}, {"embedding", {1.0f, 2.0f, 0.5f}, 1}},
        "m",
        {3, 3}};
    EXPECT_EQ(*response, expected);

    auto single = run(io, provider->create_embeddings(EmbeddingRequest{"m", {"x"}}));
    ASSERT_TRUE(single) << single.error().to_string();

    // Asked for Base64, the upstream answers with strings: the same numbers come back.
    request.encoding_format = "base64";
    auto base64 = run(io, provider->create_embeddings(request));
    ASSERT_TRUE(base64) << base64.error().to_string();
    EXPECT_EQ(*base64, expected);

    const auto requests = fake->log().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/embeddings");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Unset options are left out of the body instead of being sent as null: encoding_format
    // appears only in the third request, where it was set.
    EXPECT_EQ(requests[0].body, R"({"model":"m","input":["a","bb"],"dimensions":3})");
    // A single text goes out as a plain JSON string, not as an array of one.
    EXPECT_EQ(requests[1].body, R"({"model":"m","input":"x"})");
    EXPECT_EQ(requests[2].body,
              R"({"model":"m","input":["a","bb"],"encoding_format":"base64","dimensions":3})");
}

// Unlike a chat answer, an embeddings answer without usage is refused as incomplete.
TEST(OpenAIEmbeddings, RefusalsAndIncompleteAnswersFail) {
    const std::vector<Refusal> cases = {
        {"m+fail-400", Kind::Api,
         R"(API error: HTTP 400 Bad Request: {"error":{"message":"fake upstream answered 400")"},
        {"m+no-usage", Kind::Request,
         "Request error: error decoding response body: missing field `usage`"},
        {"m+bad-json", Kind::Request, "Request error: error decoding response body: "},
        {"m+reset", Kind::Request, "Request error: error sending request to "},
    };
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        expect_refused(run(io, provider->create_embeddings(EmbeddingRequest{c.model, {"x"}})), c);
    }
}

// Every item of a speech stream: the bytes before the first error, and that error.
struct Speech {
    std::string bytes;
    std::optional<std::string> error;
};

// Keeps two kinds of failure apart. If the stream cannot be opened, the ProviderError is returned
// and there is no Speech; if it breaks later, the caller gets a Speech with the bytes received so
// far and the error text.
asio::awaitable<std::expected<Speech, ProviderError>> speak(
    std::shared_ptr<const OpenAIProvider> provider, TtsRequest request) {
    auto stream = co_await provider->create_speech(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    Speech speech;
    // An empty item is the regular end of the stream; an item that is present holds either bytes
    // or an error.
    while (auto item = co_await (*stream)->next()) {
        if (!*item) {
            speech.error = item->error();
            // Nothing follows an error item.
            EXPECT_FALSE(co_await (*stream)->next());
            break;
        }
        // The three stars unwrap the item, then its value, then the bytes that value points to.
        speech.bytes += ***item;
    }
    co_return speech;
}

// Rebuilds the audio the fake sends: 1024 bytes per chunk, byte k being k % 251. As 1024 is no
// multiple of 251, chunks do not start alike: the second begins with 1024 % 251 = 20. A lost or
// repeated chunk therefore changes the bytes.
std::string fake_audio(std::size_t chunks) {
    std::string bytes(chunks * 1024, '\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k % 251);
    return bytes;
}

TEST(OpenAISpeech, PostsTheRequestAndPassesTheAudioOnWhateverItsType) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    auto plain = run(io, speak(provider, TtsRequest{"m+chunks-5", "hi", "alloy"}));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->bytes, fake_audio(5));
    EXPECT_FALSE(plain->error.has_value());

    auto labelled = run(io, speak(provider, TtsRequest{"m+chunks-2+wrong-content-type", "hi",
                                                       "alloy", "mp3", 1.1f}));
    ASSERT_TRUE(labelled) << labelled.error().to_string();
    // The wrong content type makes no difference: speech bytes pass through unchecked, whereas the
    // chat stream refuses such an answer.
    EXPECT_EQ(labelled->bytes, fake_audio(2));

    const auto requests = fake->log().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/audio/speech");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"model":"m+chunks-5","input":"hi","voice":"alloy"})");
    // The optional fields appear only in this second request, and the float 1.1f is written in its
    // short form, 1.1.
    EXPECT_EQ(requests[1].body,
              R"({"model":"m+chunks-2+wrong-content-type","input":"hi","voice":"alloy",)"
              R"("response_format":"mp3","speed":1.1})");
}

// The dividing line is the start of the answer. A 404 or a silent upstream fails the call itself;
// once the body has begun, a cut or a stall becomes an error item after the audio already
// received. The short limit is what ends the hanging and the stalling cases.
TEST(OpenAISpeech, ARefusalIsAnErrorAndABrokenBodyAnErrorItem) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake), short_limit());
    asio::io_context io;
    expect_refused(run(io, speak(provider, TtsRequest{"m+fail-404", "hi", "alloy"})),
                   {"", Kind::Api, "API error: HTTP 404 Not Found: {\"error\""});
    expect_refused(run(io, speak(provider, TtsRequest{"m+hang", "hi", "alloy"})),
                   {"", Kind::Request, "Request error: error sending request to "});

    struct Case {
        std::string model;
        std::size_t bytes;
        std::string error;  // start of the error item
    };
    // Two whole chunks arrive before the cut, 2 * 1024 = 2048 bytes; the stalled body delivers
    // none.
    const std::vector<Case> cases = {
        {"m+chunks-5+cut-after-2", 2048, "Stream error: error reading response body from "},
        {"m+stall", 0, "Stream error: error reading response body from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto speech = run(io, speak(provider, TtsRequest{c.model, "hi", "alloy"}));
        ASSERT_TRUE(speech) << speech.error().to_string();
        // What came before the error must be an unaltered start of the full audio.
        EXPECT_EQ(speech->bytes, fake_audio(5).substr(0, c.bytes));
        ASSERT_TRUE(speech->error.has_value());
        EXPECT_TRUE(speech->error->starts_with(c.error)) << *speech->error;
    }
}

// Builds a request with a fixed file name. The response format and temperature are set on purpose
// of the check on part names: if either were sent, that exact comparison would fail.
SttRequest upload(std::string model, std::string file, std::optional<std::string> language,
                  std::optional<std::string> prompt) {
    SttRequest request;
    request.file = std::make_shared<const std::string>(std::move(file));
    request.file_name = "a.mp3";
    request.model = std::move(model);
    request.language = std::move(language);
    request.prompt = std::move(prompt);
    request.response_format = "verbose_json";  // never sent
    request.temperature = 0.5f;                // never sent
    return request;
}

// Takes the uploaded form apart again and compares its parts by name, order and content, next to
// the decoded answer.
TEST(OpenAITranscription, UploadsTheFormAndReadsTheText) {
    struct Case {
        SttRequest request;
        std::vector<std::string> parts;
        SttResponse expected;
    };
    // An unset language sends no part, while an empty one sends an empty part, as the third case
    // shows. The last expected number is the file's byte count divided by 1000: 5 bytes give
    // 0.005. An empty file is still uploaded as a part.
    const std::vector<Case> cases = {
        {upload("m", "\x01\x02\x03\x04\x05", "en", "p"),
         {"model", "file", "language", "prompt"},
         {"transcribed 5 bytes of a.mp3 with m, prompt p", "en", 0.005f}},
        {upload("m", "", std::nullopt, std::nullopt),
         {"model", "file"},
         {"transcribed 0 bytes of a.mp3 with m", std::nullopt, 0.0f}},
        {upload("m", "x", "", std::nullopt),
         {"model", "file", "language"},
         {"transcribed 1 bytes of a.mp3 with m", "", 0.001f}},
    };
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.text);
        // Emptied for every case, so that exactly one request is expected below.
        fake->log().clear();
        auto response = run(io, provider->create_transcription(c.request));
        ASSERT_TRUE(response) << response.error().to_string();
        EXPECT_EQ(*response, c.expected);

        const auto requests = fake->log().requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& sent = requests[0];
        EXPECT_EQ(sent.target, "/v1/audio/transcriptions");
        EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-key");
        EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
        const std::string content_type(sent.header("Content-Type").value_or(""));
        EXPECT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
        // The boundary between the parts stands in the Content-Type header, so the parser needs it
        // along with the body.
        auto parts = fake_upstream::parse_multipart(content_type, sent.body);
        ASSERT_TRUE(parts) << parts.error();
        std::vector<std::string> names;
        for (const auto& part : *parts) names.push_back(part.name);
        EXPECT_EQ(names, c.parts);
        EXPECT_EQ((*parts)[0].data, c.request.model);
        // A file name belongs to the file part alone; plain fields must not have one.
        EXPECT_FALSE((*parts)[0].filename.has_value());
        EXPECT_EQ((*parts)[1].filename, "a.mp3");
        EXPECT_EQ((*parts)[1].content_type, "audio/mpeg");
        EXPECT_EQ((*parts)[1].data, *c.request.file);
        if (c.request.language) {
            EXPECT_EQ((*parts)[2].data, *c.request.language);
        }
        // Index 3 holds only when a language part comes before the prompt, so a case with a prompt
        // must also set a language.
        if (c.request.prompt) {
            EXPECT_EQ((*parts)[3].data, *c.request.prompt);
        }
    }
}

// An answer that decodes as JSON but lacks the text is an error too, not an empty transcription.
TEST(OpenAITranscription, RefusalsAndUnreadableAnswersFail) {
    const std::vector<Refusal> cases = {
        {"m+fail-500", Kind::Api, "API error: HTTP 500 Internal Server Error: {\"error\""},
        {"m+wrong-shape", Kind::Request,
         "Request error: error decoding response body: missing field `text`"},
        {"m+bad-json", Kind::Request, "Request error: error decoding response body: "},
    };
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        expect_refused(run(io, provider->create_transcription(
                                   upload(c.model, "abc", std::nullopt, std::nullopt))),
                       c);
    }
}

// The file name is the client's: the form encoder escapes it, so it cannot add part headers.
TEST(OpenAITranscription, AFileNameCannotBreakOutOfItsPartHeader) {
    auto fake = start_fake();
    auto provider = make_provider(base_url(*fake));
    asio::io_context io;
    SttRequest request = upload("m", "abc", std::nullopt, std::nullopt);
    // Holds line breaks, a header line of its own and a double quote, the characters that could
    // end the quoted name or the header line.
    request.file_name = "a\r\nContent-Type: text/html\r\n\"x.mp3";
    auto response = run(io, provider->create_transcription(request));
    ASSERT_TRUE(response) << response.error().to_string();

    const auto requests = fake->log().requests();
    ASSERT_EQ(requests.size(), 1u);
    auto parts = fake_upstream::parse_multipart(requests[0].header("Content-Type").value_or(""),
                                                requests[0].body);
    ASSERT_TRUE(parts) << parts.error();
    // Still just model and file: the name has not split the form into further parts.
    ASSERT_EQ(parts->size(), 2u);
    // The type stays the one sent for an .mp3 file; the text/html inside the name has no effect.
    EXPECT_EQ((*parts)[1].content_type, "audio/mpeg");
    ASSERT_TRUE((*parts)[1].filename.has_value());
    // Checked on the name as parsed back: no line break and no quote arrives in raw form.
    EXPECT_EQ((*parts)[1].filename->find_first_of("\r\n\""), std::string::npos)
        << *(*parts)[1].filename;
}

}  // namespace
}  // namespace trevalo::providers::testing

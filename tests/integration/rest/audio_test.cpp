/*
 * Drives the speech and transcription endpoints over HTTP with two scripted backends, "openai" and
 * "groq", behind the server. A test scripts what the backends answer, sends a request, and
 * compares the reply with what the backends were asked, what the activity log says and how the two
 * counters moved. Uploads are built by a small multipart writer, and recorded requests are
 * flattened to strings so that a table row can state them whole. The log and counters belong to
 * one Rest object, so table tests make a new one for each row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/json_body.hpp"
#include "integration/rest/rest_fixture.hpp"

namespace trevalo::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes a good item of a scripted audio stream; a broken one is built as a SpeechItem holding an
// error instead. Taking std::string rather than a C string lets a block contain NUL bytes.
providers::SpeechItem block(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

// The null speed must reach the backend as an absent value, and the opus format is passed upstream
// without changing the content type of the reply.
constexpr const char* kSpeechBody =
    R"({"model":"speech","input":"Hello","voice":"alloy","response_format":"opus","speed":null,"stream":true})";

TEST(Speech, PassesTheAudioOnUnchangedAsAudioMpeg) {
    // The length is given because the first byte is NUL. The bytes also include a line break and
    // values that are not valid UTF-8, so treating the audio as text would alter them.
    const std::string binary("\0\xff\r\n\x80", 5);
    // Four blocks go in and three chunks come out. The empty block has to be dropped: in chunked
    // encoding a chunk of size zero ends the body, so writing it would cut the reply off after
    // "ID3".
    Rest rest(scripted(
        {{"openai", {.speech = Audio{block("ID3"), block(""), block(binary), block("end")}}},
         {"groq", {}}}));
    const auto reply = rest.post_json("/v1/audio/speech", kSpeechBody);

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type"), "audio/mpeg");
    // The total size is unknown when the head goes out, so the reply is chunked and announces no
    // length.
    EXPECT_FALSE(reply.headers.contains("content-length"));
    EXPECT_THAT(reply.chunks, ElementsAre("ID3", binary, "end"));
    const auto requests = rest.provider("openai").calls().speech_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The model is the one field that changes on the way: "speech" is the name the client uses and
    // "openai-voice" the name configured for this backend.
    EXPECT_EQ(requests[0], (providers::TtsRequest{.model = "openai-voice",
                                                  .input = "Hello",
                                                  .voice = "alloy",
                                                  .response_format = "opus",
                                                  .speed = std::nullopt}));
    EXPECT_THAT(rest.log(), ElementsAre("tts started speech 'TTS request for speech'",
                                        "tts completed speech 'Completed'"));
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

// Once the first block is out, status 200 can't be taken back. The failure can then reach the
// client only through the missing end of the body, and the operator through the log.
TEST(Speech, ABrokenTransferIsAFailureAndNeverCompleted) {
    Rest rest(
        scripted({{"openai",
                   {.speech = Audio{block("first"),
                                    providers::SpeechItem(std::unexpect, "Stream error: reset")}}},
                  {"groq", {}}}));
    // The reply is read piece by piece, because it never becomes a complete one.
    auto client = rest.send("POST", "/v1/audio/speech", "application/json", kSpeechBody);
    const auto head = client->read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(client->read_chunk(), "first");
    // The connection closes without the last chunk: the client sees the transfer broke.
    EXPECT_EQ(client->read_chunk(), std::nullopt);

    EXPECT_THAT(rest.log(), ElementsAre("tts started speech 'TTS request for speech'",
                                        "tts failed speech 'Stream error: reset'"));
    // The second counter stays at 0 although the log says failed; it does go up when no backend
    // answers at all, as the failover test shows.
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

// A multipart/form-data body.
struct FormPart {
    std::string name;
    // When this is unset the parameter is left out of the header, which is not the same as sending
    // an empty file name.
    std::optional<std::string> filename{};
    std::optional<std::string> content_type{};
    std::string content{};
};

constexpr const char* kBoundary = "form-boundary-7";

// Writes the parts in the given order, so repeated names stay repeated. A part named "file" with
// content "x" becomes the opening delimiter line, the disposition header, an empty line, "x" and
// the closing delimiter. Values go in unescaped: a name must not contain a quote, nor the content
// the delimiter.
std::string form(const std::vector<FormPart>& parts) {
    std::string out;
    for (const auto& part : parts) {
        out += std::string("--") + kBoundary + "\r\ncontent-disposition: form-data; name=\"" +
               part.name + "\"";
        if (part.filename) out += "; filename=\"" + *part.filename + "\"";
        out += "\r\n";
        if (part.content_type) out += "content-type: " + *part.content_type + "\r\n";
        // The empty line ends the part's headers. The line break after the content belongs to the
        // next delimiter, so a reader must not count it as file data.
        out += "\r\n" + part.content + "\r\n";
    }
    // The two trailing dashes mark the end of the form; an empty list of parts gives just this
    // line.
    return out + "--" + kBoundary + "--\r\n";
}

const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;

// Joins file, file name, model, language, prompt, response format and temperature with bars.
// Absent options show as "-" and an absent file as "NO FILE", so an empty file, which shows as
// nothing before the first bar, can't be mistaken for a missing one.
std::string describe(const providers::SttRequest& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", r.file ? *r.file : "NO FILE", r.file_name, r.model,
                       opt(r.language), opt(r.prompt), opt(r.response_format),
                       r.temperature ? fmt::format("{}", *r.temperature) : "-");
}

struct UploadCase {
    std::string name;
    std::vector<FormPart> parts;
    std::string upstream;  // what the cheaper backend received, "" when it was not called
};

TEST(Transcription, ReadsTheFormFieldsIntoTheRequest) {
    const std::string audio("RIFF\0\x01\xff", 7);
    // In the first row the prompt is declared as ISO-8859-1, so its byte e9 must arrive as the
    // UTF-8 pair c3 a9. The second row shows the defaults: audio.mp3 as the file name and
    // whisper-1 as the model, which groq receives as groq-whisper. In the third the second file
    // replaces the first even though it is empty, and "hot" clears the earlier 0.5 instead of
    // leaving it.
    const std::vector<UploadCase> cases = {
        {"every field",
         {{.name = "model", .content = "whisper-1"},
          {.name = "Model", .content = "skipped: names are case-sensitive"},
          {.name = "extra", .content = "skipped"},
          {.name = "file", .filename = "a.wav", .content_type = "audio/wav", .content = audio},
          {.name = "language", .content = "en"},
          {.name = "prompt",
           .content_type = "text/plain; charset=iso-8859-1",
           .content = "caf\xe9"},
          {.name = "response_format", .content = "verbose_json"},
          {.name = "temperature", .content = "0.2"}},
         audio + "|a.wav|groq-whisper|en|caf\xc3\xa9|verbose_json|0.2"},
        {"only a file, without a file name",
         {{.name = "file", .content = "x"}},
         "x|audio.mp3|groq-whisper|-|-|-|-"},
        {"later values win, a bad temperature is no temperature",
         {{.name = "file", .filename = "one.mp3", .content = "1"},
          {.name = "temperature", .content = "0.5"},
          {.name = "file", .filename = "two.mp3", .content = ""},
          {.name = "temperature", .content = "hot"}},
         "|two.mp3|groq-whisper|-|-|-|-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only groq has an answer scripted, as it is the cheaper backend and should be asked
        // first.
        Rest rest(scripted(
            {{"openai", {}}, {"groq", {.transcription = providers::SttResponse{.text = "hi"}}}}));
        const auto reply =
            rest.request("POST", "/v1/audio/transcriptions", kMultipart, form(c.parts));

        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"text":"hi"})");
        const auto requests = rest.provider("groq").calls().transcription_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(describe(requests[0]), c.upstream);
        // The log keeps the client's model name, not the backend's, also when the form left the
        // model out.
        EXPECT_THAT(rest.log(), ElementsAre("stt started whisper-1 'STT request for whisper-1'",
                                            "stt completed whisper-1 'Completed'"));
        EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    }
}

TEST(Transcription, WritesTheAnswerRecord) {
    // JSON has no way to write NaN, so a duration that is present but not a number must come out
    // as null, whereas an absent language is left out altogether.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::pair<providers::SttResponse, std::string>> cases = {
        {{.text = "hi", .language = {}, .duration = 1.5f}, R"({"text":"hi","duration":1.5})"},
        {{.text = "hi", .language = "en", .duration = nan},
         R"({"text":"hi","language":"en","duration":null})"},
    };
    for (const auto& [answer, body] : cases) {
        Rest rest(scripted({{"openai", {}}, {"groq", {.transcription = answer}}}));
        const auto reply = rest.request("POST", "/v1/audio/transcriptions", kMultipart,
                                        form({{.name = "file", .content = "x"}}));
        EXPECT_EQ(reply.body, body);
    }
}

struct RefusedUploadCase {
    std::string name;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
    // The expected first counter: 1 once the form is being read, 0 when the content type has no
    // boundary and the request is turned away before it is counted.
    std::uint64_t requests;
};

TEST(Transcription, RefusesFormsWithoutAFileOrTooLarge) {
    // A file part without its closing delimiter counts as no file, so "partial" is never
    // transcribed. In the third row the content alone is exactly the limit, and the delimiters and
    // part header push the body over it. The last two rows answer in plain text, not with the JSON
    // error object.
    const std::vector<RefusedUploadCase> cases = {
        {"no file part", kMultipart,
         form({{.name = "model", .content = "whisper-1"}, {.name = "language", .content = "en"}}),
         400, R"({"error":{"message":"No file provided","type":"invalid_request_error"}})", 1},
        {"the file is cut off", kMultipart,
         std::string("--") + kBoundary +
             "\r\ncontent-disposition: form-data; name=\"file\"\r\n\r\npartial",
         400, R"({"error":{"message":"No file provided","type":"invalid_request_error"}})", 1},
        {"larger than the body limit", kMultipart,
         form({{.name = "file", .content = std::string(http::kBodyLimit, 'a')}}), 413,
         "Failed to buffer the request body: length limit exceeded", 1},
        {"not multipart", "application/json", "{}", 400,
         "Invalid `boundary` for `multipart/form-data` request", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rest rest(scripted({{"openai", {}}, {"groq", {}}}));
        const auto reply = rest.request("POST", "/v1/audio/transcriptions", c.content_type, c.body);

        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        // A refused form leaves no trace in the log and reaches no backend; the first counter
        // alone can show it.
        EXPECT_THAT(rest.log(), IsEmpty());
        EXPECT_EQ(rest.counters(), std::make_pair(c.requests, std::uint64_t{0}));
        EXPECT_THAT(rest.provider("groq").calls().transcription_requests(), IsEmpty());
    }
}

TEST(Transcription, AFormThatOutgrowsTheLimitWhileReadIs413) {
    // Chunked, so no length is announced: the limit is met while the file is read.
    Rest rest(scripted({{"openai", {}}, {"groq", {}}}));
    const std::string body =
        form({{.name = "file", .content = std::string(http::kBodyLimit, 'a')}});
    auto client = rest.connect();
    // The request is written by hand to send the whole form as one chunk: its size in hex, the
    // body, then the zero chunk that ends it. A form of 255 bytes would start with "ff".
    client->send("POST /v1/audio/transcriptions HTTP/1.1\r\nhost: rest\r\ncontent-type: " +
                 kMultipart + "\r\ntransfer-encoding: chunked\r\n\r\n" +
                 fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n");
    const auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_THAT(rest.log(), IsEmpty());
    EXPECT_EQ(rest.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

struct FailoverCase {
    std::string name;
    std::string path;
    std::string content_type;
    std::string body;
    Providers providers;
    int status;
    std::string reply;
    std::vector<std::string> calls;  // instance:upstream model, in call order
    std::vector<std::string> log;
};

// Collects calls as instance:model, openai first and groq second whatever the real order was. When
// groq fails and openai then answers, the list still begins with openai, so it tells who was
// called and with which model, but not when.
std::vector<std::string> audio_calls(const Rest& rest) {
    std::vector<std::string> out;
    for (const std::string name : {"openai", "groq"}) {
        for (const auto& r : rest.provider(name).calls().speech_requests()) {
            out.push_back(name + ":" + r.model);
        }
        for (const auto& r : rest.provider(name).calls().transcription_requests()) {
            out.push_back(name + ":" + r.model);
        }
    }
    return out;
}

TEST(AudioFailover, TheNextBackendAnswersWhenOneFails) {
    // The form names no model, so the transcription rows also rely on the whisper-1 default.
    const std::string upload = form({{.name = "file", .content = "x"}});
    // Speech tries openai first, by priority, and transcription tries groq first, by price; the
    // failure is scripted on that first choice. A rescued request logs one start and one
    // completion, with no line for the failed attempt. When both fail, the reply names the
    // client's model rather than either backend's error.
    const std::vector<FailoverCase> cases = {
        {"speech: priority 1 fails",
         "/v1/audio/speech",
         "application/json",
         kSpeechBody,
         scripted({{"openai", {.speech = std::unexpected(upstream_down("openai"))}},
                   {"groq", {.speech = Audio{block("groq audio")}}}}),
         200,
         "groq audio",
         {"openai:openai-voice", "groq:groq-voice"},
         {"tts started speech 'TTS request for speech'", "tts completed speech 'Completed'"}},
        {"speech: every backend fails",
         "/v1/audio/speech",
         "application/json",
         kSpeechBody,
         scripted({{"openai", {.speech = std::unexpected(upstream_down("openai"))}},
                   {"groq", {.speech = std::unexpected(upstream_down("groq"))}}}),
         500,
         R"({"error":{"message":"Other error: No TTS provider available for model speech","type":"server_error"}})",
         {"openai:openai-voice", "groq:groq-voice"},
         {"tts started speech 'TTS request for speech'",
          "tts failed speech 'Other error: No TTS provider available for model speech'"}},
        {"transcription: the cheaper fails",
         "/v1/audio/transcriptions",
         kMultipart,
         upload,
         scripted({{"openai", {.transcription = providers::SttResponse{.text = "from openai"}}},
                   {"groq", {.transcription = std::unexpected(upstream_down("groq"))}}}),
         200,
         R"({"text":"from openai"})",
         {"openai:openai-whisper", "groq:groq-whisper"},
         {"stt started whisper-1 'STT request for whisper-1'",
          "stt completed whisper-1 'Completed'"}},
        {"transcription: every backend fails",
         "/v1/audio/transcriptions",
         kMultipart,
         upload,
         scripted({{"openai", {.transcription = std::unexpected(upstream_down("openai"))}},
                   {"groq", {.transcription = std::unexpected(upstream_down("groq"))}}}),
         500,
         R"({"error":{"message":"Other error: No STT provider available for model whisper-1","type":"server_error"}})",
         {"openai:openai-whisper", "groq:groq-whisper"},
         {"stt started whisper-1 'STT request for whisper-1'",
          "stt failed whisper-1 'Other error: No STT provider available for model whisper-1'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rest rest(c.providers);
        const auto reply = rest.request("POST", c.path, c.content_type, c.body);

        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        // Calls are listed per instance; each instance was called once, in the order the service
        // chose, which the second backend's answer (or the joint failure) shows.
        EXPECT_THAT(audio_calls(rest), ::testing::UnorderedElementsAreArray(c.calls));
        EXPECT_EQ(rest.log(), c.log);
        // The second counter moves only when both backends failed; a failure that the other
        // backend made good is not counted.
        EXPECT_EQ(rest.counters(),
                  std::make_pair(std::uint64_t{1}, std::uint64_t{c.status == 500 ? 1u : 0u}));
    }
}

}  // namespace
}  // namespace trevalo::api::testing

/*
 * Plans the HTTP replies of an imitation model API: chat, embeddings, speech and transcription. A
 * request is routed by path, its body is checked, and only then is the model name turned into a
 * Behaviour, so malformed input gets a plain 400 whatever the name asks for. A forced status then
 * replaces the normal answer; otherwise a builder fills a Reply with pieces. Faults and delays are
 * copied on last and nothing is sent from here: the Reply only describes what to send. Content is
 * computed from the input and fixed constants, so tests can predict it exactly.
 */
#include "fake_upstream/answers.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_upstream/multipart.hpp"

namespace trevalo::fake_upstream {
namespace {

using Json = nlohmann::ordered_json;

// Fixed rather than read from the clock, so equal requests with equal serials give byte-identical
// bodies.
constexpr std::int64_t kCreatedAt = 1'700'000'000;
constexpr std::uint32_t kPromptTokens = 10;
constexpr std::size_t kAudioChunkBytes = 1024;
constexpr std::string_view kNotJson = "this is not json";
constexpr std::string_view kDefaultTool = "get_weather";

// The replace handler matters: with nlohmann's default strict handler, dump throws on invalid
// UTF-8, and answer() would turn an echoed odd model name into a 500.
std::string dump(const Json& value) {
    // Model names and file names come from the client and need not be valid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The whole body is a single piece, in contrast to the streamed replies, which push one piece per
// event or audio block.
Reply json_reply(std::uint16_t status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.pieces.push_back(std::move(body));
    return reply;
}

Reply error_reply(std::uint16_t status, std::string_view message) {
    // Tested from the top, so 503 gives "server_error", 429 and 401 get their own types, and the
    // rest, such as 404, falls through to "invalid_request_error".
    const std::string_view type = status >= 500   ? "server_error"
                                  : status == 429 ? "rate_limit_error"
                                  : status == 401 ? "authentication_error"
                                                  : "invalid_request_error";
    Json error = {
        {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", status}}}};
    return json_reply(status, dump(error));
}

// The parts of a plan that every endpoint takes from the behaviour alike.
Reply with_faults(Reply reply, const Behaviour& b) {
    // Has to run after a builder has set its content type, because wrong_content_type overwrites
    // that field. Validation errors returned directly by the endpoint functions never pass through
    // here, so they carry no faults or delays.
    reply.fault = b.fault;
    reply.cut_after = b.cut_after;
    reply.first_byte_delay = b.first_byte_delay;
    reply.piece_delay = b.chunk_delay;
    if (b.wrong_content_type) reply.content_type = "text/plain";
    return reply;
}

// The trailing space separates the words once pieces are joined: three chunks read "chunk1 chunk2
// chunk3 ". Streamed and unstreamed chat both use this, so their text agrees.
std::string content_piece(std::uint32_t i) {
    return fmt::format("chunk{} ", i);
}

// The blank line ends the event. The data must hold no raw line feed, which holds for dump() since
// it writes compact JSON with line feeds in strings escaped.
std::string sse_event(std::string_view data) {
    return fmt::format("data: {}\n\n", data);
}

// Each chunk counts as one completion token while the prompt count stays fixed, so chunks = 3
// gives 10 + 3 = 13 in total.
Json usage_json(std::uint32_t completion_tokens) {
    return {{"prompt_tokens", kPromptTokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", kPromptTokens + completion_tokens}};
}

// What a chat answer needs from the request. The tool name is that of the first tool offered, or
// the default when none is usable.
struct ChatInput {
    std::string model;
    bool stream = false;
    std::string tool_name{kDefaultTool};
};

// The arguments are a string holding JSON, not a nested object, as the chat completions format has
// it. The streamed variant must spell out the same text in its fragments.
Json tool_call_json(const ChatInput& in, std::uint64_t serial) {
    return {{"id", fmt::format("call_fake_{}", serial)},
            {"type", "function"},
            {"function", {{"name", in.tool_name}, {"arguments", R"({"city":"Paris"})"}}}};
}

// The malformed variants return early, bad_json winning over wrong_shape, and both keep status 200
// so that a client fails on the body rather than on the status.
Reply chat_json(const ChatInput& in, const Behaviour& b, std::uint64_t serial) {
    if (b.bad_json) return json_reply(200, std::string(kNotJson));
    if (b.wrong_shape) return json_reply(200, R"({"object":"chat.completion","unexpected":true})");
    std::string text;
    for (std::uint32_t i = 1; i <= b.chunks; ++i) text += content_piece(i);
    Json message = {{"role", "assistant"}, {"content", text}};
    if (b.tools) {
        // A tool call replaces the text: content becomes null however many chunks were asked for,
        // though usage still counts them.
        message["content"] = nullptr;
        message["tool_calls"] = Json::array({tool_call_json(in, serial)});
    }
    Json body = {{"id", fmt::format("chatcmpl-fake-{}", serial)},
                 {"object", "chat.completion"},
                 {"created", kCreatedAt},
                 {"model", in.model},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", std::move(message)},
                                           {"finish_reason", b.tools ? "tool_calls" : "stop"}}})}};
    if (!b.no_usage) body["usage"] = usage_json(b.chunks);
    return json_reply(200, dump(body));
}

// Builds the events in sending order: malformed ones, text chunks, tool call, finishing chunk,
// error event, usage, then "[DONE]". Unlike in chat_json, a malformed event does not end the
// answer; the ordinary events follow it, and text chunks are kept when a tool call is sent too.
Reply chat_stream(const ChatInput& in, const Behaviour& b, std::uint64_t serial) {
    Reply reply;
    reply.content_type = "text/event-stream; charset=utf-8";
    reply.framing = Framing::chunked;
    const std::string id = fmt::format("chatcmpl-fake-{}", serial);
    // Appends one event. All chunks of a stream share the same id, creation time and model; only
    // the delta and finish reason vary, the latter being null until the closing chunk.
    auto chunk = [&](Json delta, Json finish_reason) {
        Json c = {{"id", id},
                  {"object", "chat.completion.chunk"},
                  {"created", kCreatedAt},
                  {"model", in.model},
                  {"choices", Json::array({{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish_reason)}}})}};
        reply.pieces.push_back(sse_event(dump(c)));
    };

    if (b.bad_json) reply.pieces.push_back(sse_event(kNotJson));
    if (b.wrong_shape) reply.pieces.push_back(sse_event(R"({"unexpected":true})"));
    for (std::uint32_t i = 1; i <= b.chunks; ++i) {
        Json delta = {{"content", content_piece(i)}};
        // Only the first text delta names the role. With chunks = 0 the loop is skipped and no
        // delta carries a role.
        if (i == 1) delta = {{"role", "assistant"}, {"content", content_piece(i)}};
        chunk(std::move(delta), nullptr);
    }
    if (b.tools) {
        // Taken from the same helper as the unstreamed answer so that both give the same id for
        // the same serial.
        const auto call = tool_call_json(in, serial);
        chunk({{"tool_calls",
                Json::array({{{"index", 0},
                              {"id", call["id"]},
                              {"type", "function"},
                              {"function", {{"name", in.tool_name}, {"arguments", ""}}}}})}},
              nullptr);
        // The first delta carried id, name and empty arguments; these carry only fragments, tied
        // to it by index 0. Joined in order they give {"city":"Paris"}.
        for (std::string_view part : {R"({"city":)", R"("Paris"})"}) {
            chunk({{"tool_calls",
                    Json::array({{{"index", 0}, {"function", {{"arguments", part}}}}})}},
                  nullptr);
        }
    }
    // An empty delta with a finish reason closes the choice; it is sent even when there were no
    // chunks.
    chunk(Json::object(), b.tools ? "tool_calls" : "stop");
    if (b.error_event) {
        reply.pieces.push_back(sse_event(
            R"({"error":{"message":"fake upstream stream error","type":"server_error"}})"));
    }
    // Usage travels in an event of its own with an empty choices array, so a client that reads
    // choices[0] without checking will stumble here.
    if (!b.no_usage) {
        Json usage = {{"id", id},
                      {"object", "chat.completion.chunk"},
                      {"created", kCreatedAt},
                      {"model", in.model},
                      {"choices", Json::array()},
                      {"usage", usage_json(b.chunks)}};
        reply.pieces.push_back(sse_event(dump(usage)));
    }
    if (!b.no_done) reply.pieces.push_back(sse_event("[DONE]"));
    return reply;
}

Reply chat_answer(const ChatInput& in, const Behaviour& b, std::uint64_t serial) {
    return with_faults(in.stream ? chat_stream(in, b, serial) : chat_json(in, b, serial), b);
}

// What an upstream sends for "encoding_format": "base64": the float32 values in little-endian
// byte order, Base64-encoded.
std::string base64_floats(const Json& numbers) {
    // Shifting the bit pattern out lowest byte first gives little-endian order on any host: 1.0f
    // is 0x3F800000 and becomes 00 00 80 3F.
    std::vector<unsigned char> bytes;
    for (const auto& number : numbers) {
        const auto bits = std::bit_cast<std::uint32_t>(number.get<float>());
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<unsigned char>(bits >> shift));
        }
    }
    // EVP_EncodeBlock also writes a terminating NUL that its return value leaves out, hence the
    // extra byte and the later resize. Four floats are 16 bytes: 4 * (18 / 3) + 1 = 25 bytes
    // reserved, 24 kept.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Gives one vector per input, in input order, with index repeating the position. An empty input
// list yields an empty data array.
Reply embeddings_answer(const std::string& model, const std::vector<std::string>& inputs,
                        std::size_t dimensions, bool base64, const Behaviour& b) {
    if (b.bad_json) return with_faults(json_reply(200, std::string(kNotJson)), b);
    if (b.wrong_shape) {
        return with_faults(json_reply(200, R"({"object":"list","unexpected":true})"), b);
    }
    Json data = Json::array();
    std::uint64_t tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Checkable values: which input it was and how long it was, then a fixed tail.
        Json vector = Json::array();
        // For "hello" as the first input and four dimensions this gives 0, 5, 0.5, 0.25. The
        // length is in bytes, not characters, and the tail halves at each step from j = 2 on.
        for (std::size_t j = 0; j < dimensions; ++j) {
            vector.push_back(j == 0   ? static_cast<double>(i)
                             : j == 1 ? static_cast<double>(inputs[i].size())
                                      : std::ldexp(1.0, -static_cast<int>(j - 1)));
        }
        Json embedding = base64 ? Json(base64_floats(vector)) : std::move(vector);
        data.push_back(
            {{"object", "embedding"}, {"embedding", std::move(embedding)}, {"index", i}});
        // Prompt tokens are the summed byte lengths of the inputs, so "hello" alone reports 5;
        // there is no completion count.
        tokens += inputs[i].size();
    }
    Json body = {{"object", "list"}, {"data", std::move(data)}, {"model", model}};
    if (!b.no_usage) body["usage"] = {{"prompt_tokens", tokens}, {"total_tokens", tokens}};
    return with_faults(json_reply(200, dump(body)), b);
}

Reply speech_answer(const Behaviour& b) {
    Reply reply;
    reply.content_type = "audio/mpeg";
    reply.framing = Framing::chunked;
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < b.chunks; ++i) {
        std::string piece(kAudioChunkBytes, '\0');
        // The offset runs on across pieces, and 1024 is no multiple of 251, so the second piece
        // starts at 1024 % 251 = 20 instead of 0. Lost, repeated or swapped pieces therefore show
        // up in the bytes.
        for (auto& byte : piece) byte = static_cast<char>(offset++ % 251);
        reply.pieces.push_back(std::move(piece));
    }
    return with_faults(std::move(reply), b);
}

// The form fields that show up in a transcription. Only the size of the file is kept, not its
// content.
struct Upload {
    std::string model;
    std::string file_name;
    std::size_t file_size = 0;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
};

// The text repeats what arrived, so a test can see that size, file name, model and prompt survived
// the trip. Duration counts 1000 bytes as one second: 2500 bytes give 2.5.
Reply transcription_answer(const Upload& up, const Behaviour& b) {
    if (b.bad_json) return with_faults(json_reply(200, std::string(kNotJson)), b);
    if (b.wrong_shape) return with_faults(json_reply(200, R"({"unexpected":true})"), b);
    std::string text =
        fmt::format("transcribed {} bytes of {} with {}", up.file_size, up.file_name, up.model);
    if (up.prompt) text += fmt::format(", prompt {}", *up.prompt);
    Json body = {{"text", std::move(text)}};
    if (up.language) body["language"] = *up.language;
    body["duration"] = static_cast<double>(up.file_size) / 1000.0;
    return with_faults(json_reply(200, dump(body)), b);
}

// Null means the key is missing or holds something other than a string. The pointer refers into
// the object, so it is valid only while that object lives unchanged.
const std::string* string_member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::expected<Json, Reply> json_object(std::string_view body) {
    // With exceptions switched off, a syntax error yields a discarded value, which is tested for
    // instead of caught. Valid JSON such as an array or a number is refused as well.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::unexpected(error_reply(400, "request body is not a JSON object"));
    }
    return parsed;
}

// The answer is passed as a callable so that it is not built when a status is forced. A forced
// status thus wins over bad_json and wrong_shape, but still gets the faults and delays.
Reply status_or(const Behaviour& b, auto&& answer) {
    if (b.status) {
        return with_faults(
            error_reply(*b.status, fmt::format("fake upstream answered {}", *b.status)), b);
    }
    return answer();
}

Reply chat(const Request& req, const Behaviour& defaults, std::uint64_t serial) {
    auto body = json_object(req.body);
    if (!body) return body.error();
    const auto* model = string_member(*body, "model");
    if (!model) return error_reply(400, "`model` must be a string");
    const auto messages = body->find("messages");
    if (messages == body->end() || !messages->is_array()) {
        return error_reply(400, "`messages` must be an array");
    }
    ChatInput in{*model, false, std::string(kDefaultTool)};
    if (const auto s = body->find("stream"); s != body->end() && s->is_boolean()) {
        in.stream = s->get<bool>();
    }
    // A tools list of an unexpected form is not an error; the default tool name simply stays.
    // Offering tools does not cause a call either: that depends on the behaviour's tools flag.
    if (const auto tools = body->find("tools"); tools != body->end() && tools->is_array() &&
                                                !tools->empty() && tools->front().is_object()) {
        const auto function = tools->front().find("function");
        if (function != tools->front().end() && function->is_object()) {
            if (const auto* name = string_member(*function, "name")) in.tool_name = *name;
        }
    }
    const auto b = parse_behaviour(in.model, defaults);
    return status_or(b, [&] { return chat_answer(in, b, serial); });
}

Reply embeddings(const Request& req, const Behaviour& defaults) {
    auto body = json_object(req.body);
    if (!body) return body.error();
    const auto* model = string_member(*body, "model");
    if (!model) return error_reply(400, "`model` must be a string");
    std::vector<std::string> inputs;
    const auto input = body->find("input");
    if (input != body->end() && input->is_string()) {
        inputs.push_back(input->get<std::string>());
    } else if (input != body->end() && input->is_array()) {
        // One item that is not a string rejects the whole request, so arrays of token numbers get
        // a 400.
        for (const auto& item : *input) {
            if (!item.is_string()) return error_reply(400, "`input` must be a string or strings");
            inputs.push_back(item.get<std::string>());
        }
    } else {
        return error_reply(400, "`input` must be a string or strings");
    }
    std::size_t dimensions = 4;
    // Null counts as absent and leaves 4. Negative numbers and fractions, 4.0 included, fail the
    // unsigned test; the upper bound limits the size of the answer.
    if (const auto d = body->find("dimensions"); d != body->end() && !d->is_null()) {
        if (!d->is_number_unsigned() || d->get<std::uint64_t>() < 1 ||
            d->get<std::uint64_t>() > 4096) {
            return error_reply(400, "`dimensions` must be an integer from 1 to 4096");
        }
        dimensions = d->get<std::size_t>();
    }
    const auto* format = string_member(*body, "encoding_format");
    const bool base64 = format && *format == "base64";
    const auto b = parse_behaviour(*model, defaults);
    return status_or(b, [&] { return embeddings_answer(*model, inputs, dimensions, base64, b); });
}

Reply speech(const Request& req, const Behaviour& defaults) {
    auto body = json_object(req.body);
    if (!body) return body.error();
    const auto* model = string_member(*body, "model");
    if (!model) return error_reply(400, "`model` must be a string");
    // The input must be present but does not influence the audio, which depends on the behaviour
    // alone.
    if (!string_member(*body, "input")) return error_reply(400, "`input` must be a string");
    const auto b = parse_behaviour(*model, defaults);
    return status_or(b, [&] { return speech_answer(b); });
}

Reply transcriptions(const Request& req, const Behaviour& defaults) {
    auto parts = parse_multipart(req.content_type, req.body);
    if (!parts) return error_reply(400, fmt::format("invalid multipart form: {}", parts.error()));
    Upload up;
    bool has_model = false;
    bool has_file = false;
    // Unknown parts are skipped, and for a repeated name the last part wins. Presence is tracked
    // by flags, so an empty model or file part still counts as given.
    for (auto& part : *parts) {
        if (part.name == "model") {
            up.model = std::move(part.data);
            has_model = true;
        } else if (part.name == "file") {
            up.file_name = part.filename.value_or("");
            up.file_size = part.data.size();
            has_file = true;
        } else if (part.name == "language") {
            up.language = std::move(part.data);
        } else if (part.name == "prompt") {
            up.prompt = std::move(part.data);
        }
    }
    if (!has_model) return error_reply(400, "form has no `model` part");
    if (!has_file) return error_reply(400, "form has no `file` part");
    const auto b = parse_behaviour(up.model, defaults);
    return status_or(b, [&] { return transcription_answer(up, b); });
}

}  // namespace

Endpoint endpoint_of(std::string_view target) {
    // The query is cut off first, since it would defeat the suffix tests. Without a '?' find gives
    // npos and substr keeps the whole target.
    const auto path = target.substr(0, target.find('?'));
    if (path.ends_with("/chat/completions")) return Endpoint::chat;
    if (path.ends_with("/embeddings")) return Endpoint::embeddings;
    if (path.ends_with("/audio/speech")) return Endpoint::speech;
    if (path.ends_with("/audio/transcriptions")) return Endpoint::transcriptions;
    return Endpoint::unknown;
}

Reply answer(const Request& request, const Behaviour& defaults, std::uint64_t serial) {
    try {
        const auto endpoint = endpoint_of(request.target);
        // The path is judged before the method, so a GET to an unknown path gets 404 and a GET to
        // a known one 405.
        if (endpoint == Endpoint::unknown) return error_reply(404, "no such endpoint");
        if (request.method != "POST") return error_reply(405, "only POST is served");
        switch (endpoint) {
            case Endpoint::chat:
                return chat(request, defaults, serial);
            case Endpoint::embeddings:
                return embeddings(request, defaults);
            case Endpoint::speech:
                return speech(request, defaults);
            case Endpoint::transcriptions:
                return transcriptions(request, defaults);
            case Endpoint::unknown:
                break;
        }
        return error_reply(404, "no such endpoint");
    } catch (const std::exception& e) {
        return error_reply(500, fmt::format("fake upstream failed: {}", e.what()));
    }
}

Reply prepared_answer(Endpoint endpoint, bool stream, const Behaviour& defaults) {
    Behaviour b = defaults;
    // Drops the pause between pieces; the other defaults, including the first-byte delay and the
    // fault, stay in force. The serial is 0, so ids in a prepared chat answer do not vary between
    // requests.
    b.chunk_delay = {};
    const std::string model = "fake-model";
    switch (endpoint) {
        case Endpoint::chat:
            return chat_answer({model, stream, std::string(kDefaultTool)}, b, 0);
        case Endpoint::embeddings:
            return embeddings_answer(model, {"hello"}, 4, false, b);
        case Endpoint::speech:
            return speech_answer(b);
        case Endpoint::transcriptions:
            return transcription_answer({model, "audio.mp3", 0, std::nullopt, std::nullopt}, b);
        case Endpoint::unknown:
            break;
    }
    return error_reply(404, "no such endpoint");
}

bool asks_for_stream(std::string_view body) {
    // Both quotes belong to the key, so "stream_options" does not match, nor does an escaped
    // \"stream\" inside message text, where a backslash precedes the closing quote.
    constexpr std::string_view kStreamKey = "\"stream\"";
    for (auto pos = body.find(kStreamKey); pos != std::string_view::npos; pos = body.find(kStreamKey, pos + 1)) {
        auto rest = body.substr(pos + kStreamKey.size());
        const auto colon = rest.find_first_not_of(" \t\r\n");
        // Without a colon the match was a string value, not a key, and the search goes on. It also
        // goes on after a value other than true, and nesting is not tracked, so a "stream": true
        // at any depth counts.
        if (colon == std::string_view::npos || rest[colon] != ':') continue;
        rest.remove_prefix(colon + 1);
        const auto value = rest.find_first_not_of(" \t\r\n");
        if (value != std::string_view::npos && rest.substr(value).starts_with("true")) return true;
    }
    return false;
}

}  // namespace trevalo::fake_upstream

/*
 * Runs the fake upstream on a loopback port and talks to it as a client would, over plain HTTP,
 * direct TLS and CONNECT tunnels. Directives in the model name choose how a request is answered,
 * so the tests steer the server through the request body alone. What was sent back is checked on
 * the client side, and what arrived is checked through the server's log. Faults that leave a
 * client with nothing to report are watched through a raw socket instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "fake_upstream/server.hpp"
#include "integration/fake_upstream/client.hpp"

namespace trevalo::fake_upstream {
namespace {

using testing::Client;
using testing::sse_data;
using Json = nlohmann::json;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed start is
// recorded with its error and gives null, so callers must assert the pointer before they use it.
std::unique_ptr<FakeUpstream> start_server(Options options = {}) {
    auto server = FakeUpstream::start(std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// Offers one tool, "lookup", in each request. The fake calls it only when the model name carries
// the tools directive, so the offer does no harm to the other tests.
std::string chat_body(std::string_view model, bool stream = false) {
    return Json{{"model", model},
                {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                {"stream", stream},
                {"tools", {{{"type", "function"}, {"function", {{"name", "lookup"}}}}}}}
        .dump();
}

// With exceptions turned off, bad input gives a discarded value, which tests can ask about with
// is_discarded(). Indexing such a value by key still throws.
Json parse(const std::string& text) {
    return Json::parse(text, nullptr, false);
}

// How an exchange ended: the whole answer, its head with part of its body, or no answer.
enum class Ending { whole, cut, failed };

// An empty error means the transfer completed, whatever its status: a 429 with a full body is
// whole. Only a transfer that failed is split further by the cut flag.
Ending ending_of(const testing::Reply& reply) {
    if (reply.error.empty()) return Ending::whole;
    return reply.cut ? Ending::cut : Ending::failed;
}

// A blocking loopback socket, for answers the client cannot observe (nothing, or headers only).
class RawConnection {
  public:
    // A failed socket() is not checked here: connect() then fails on the bad descriptor, and
    // connected() reports it.
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Only so that a broken server fails the test instead of hanging it.
        const timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. The result is dropped; a lost request shows when the test reads the
    // answer.
    void send(std::string_view data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
    // Reads until `until` is in what arrived, or until the peer closes when `until` is empty.
    std::string read(std::string_view until = {}) {
        // The search runs over all bytes so far, so a marker split between two receives is still
        // found. The result may hold more than the marker, since whatever came in the same receive
        // is kept.
        std::string got;
        char buf[4096];
        while (until.empty() || got.find(until) == std::string::npos) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is the peer's close; a negative value is an error or the 30 second limit. In
            // each case the caller gets what had arrived until then.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_;
    bool connected_ = false;
};

std::string raw_chat_request(std::string_view model) {
    const auto body = chat_body(model);
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The baseline the fault tests depart from: no directive, an answer of three chunks, and one
// record in the log.
TEST(FakeUpstream, AnswersChatAndRecordsTheRequest) {
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client;
    const auto body = chat_body("gpt-4o-mini");
    const auto reply = client.post(server->url() + "/api/v1/chat/completions", body,
                                   {"Content-Type: application/json", "Authorization: Bearer k-1"});
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    const auto json = parse(reply.body);
    EXPECT_EQ(json["object"], "chat.completion");
    EXPECT_EQ(json["model"], "gpt-4o-mini");
    EXPECT_EQ(json["choices"][0]["message"]["content"], "chunk1 chunk2 chunk3 ");
    EXPECT_EQ(json["choices"][0]["finish_reason"], "stop");
    // The completion count follows the three chunks of the content, and the total is 10 + 3 = 13.
    EXPECT_EQ(json["usage"],
              Json::parse(R"({"prompt_tokens":10,"completion_tokens":3,"total_tokens":13})"));

    // Waits for the record before reading the log; the exact size checked after it also rules out
    // a second one.
    ASSERT_TRUE(server->log().wait_for(1));
    const auto requests = server->log().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/chat/completions");
    // Both lookups use another case than the request did, so header() must ignore case.
    EXPECT_EQ(r.header("authorization"), "Bearer k-1");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(r.tunnel.empty());
    EXPECT_FALSE(r.tls);
}

// One word per event, so a table can state a whole stream.
std::string kind_of(const std::string& data) {
    // Must come before the parse: the end marker is not valid JSON and would otherwise be called
    // junk.
    if (data == "[DONE]") return "done";
    const auto event = parse(data);
    if (event.is_discarded()) return "junk";
    // Tested before the choices, because an error event without them would otherwise fall through
    // to "other".
    if (event.contains("error")) return "error";
    if (!event.contains("choices")) return "other";
    // The usage event is told by its empty list of choices, which also has to be ruled out before
    // the first choice is taken.
    if (event["choices"].empty()) return event.contains("usage") ? "usage" : "empty";
    // The event is const, so indexing cannot add a missing key: a choice is expected to have a
    // delta, and a finish_reason too when the delta has neither tool calls nor content.
    const auto& choice = event["choices"][0];
    if (choice["delta"].contains("tool_calls")) return "tool";
    if (choice["delta"].contains("content")) return "content";
    if (!choice["finish_reason"].is_null()) {
        return "finish:" + choice["finish_reason"].get<std::string>();
    }
    return "other";
}

TEST(FakeUpstream, StreamsChatEvents) {
    struct Case {
        std::string model;
        std::vector<std::string> kinds;
        Ending ending = Ending::whole;
    };
    // Rows pin both the order of events and the way the stream ends. The bad-json and wrong-shape
    // events come ahead of the normal ones and replace none. In the last row the count of 9
    // exceeds the four events sent, yet the stream still ends as cut.
    const Case cases[] = {
        {"m", {"content", "content", "content", "finish:stop", "usage", "done"}},
        {"m+chunks-1+tools",
         {"content", "tool", "tool", "tool", "finish:tool_calls", "usage", "done"}},
        {"chunks-0+no-usage+no-done", {"finish:stop"}},
        {"chunks-1+error-event", {"content", "finish:stop", "error", "usage", "done"}},
        {"chunks-1+bad-json+delay-1", {"junk", "content", "finish:stop", "usage", "done"}},
        {"chunks-1+wrong-shape", {"other", "content", "finish:stop", "usage", "done"}},
        {"cut-after-2", {"content", "content"}, Ending::cut},
        {"chunks-1+cut-after-9", {"content", "finish:stop", "usage", "done"}, Ending::cut},
    };
    auto server = start_server();
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // A new client for each row, as a cut answer leaves its connection unusable for the next.
        Client client;
        const auto reply =
            client.post(server->url() + "/v1/chat/completions", chat_body(c.model, true));
        EXPECT_EQ(ending_of(reply), c.ending) << reply.error;
        // Holds for the cut rows as well, since the head has left before the stream breaks off.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.content_type, "text/event-stream; charset=utf-8");
        const auto events = sse_data(reply.body);
        std::vector<std::string> kinds;
        for (const auto& e : events) kinds.push_back(kind_of(e));
        EXPECT_EQ(kinds, c.kinds);
    }
}

// Checks the contents of the events where the test above checks only their kinds: the pieces must
// join up to the whole text and to valid tool arguments.
TEST(FakeUpstream, StreamsContentToolCallFragmentsAndUsage) {
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client;
    const auto reply =
        client.post(server->url() + "/v1/chat/completions", chat_body("chunks-2+tools", true));
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    std::string content;
    std::string arguments;
    std::set<std::string> ids;
    Json usage;
    for (const auto& data : sse_data(reply.body)) {
        if (data == "[DONE]") continue;
        const auto event = parse(data);
        // A set, so that its size of 1 at the end proves that all events of the stream carry the
        // same id.
        ids.insert(event["id"].get<std::string>());
        // Read before the empty choices are skipped, because the usage event is one of those with
        // no choices.
        if (event.contains("usage")) usage = event["usage"];
        if (event["choices"].empty()) continue;
        const auto& delta = event["choices"][0]["delta"];
        if (delta.contains("content")) content += delta["content"].get<std::string>();
        if (!delta.contains("tool_calls")) continue;
        const auto& call = delta["tool_calls"][0];
        EXPECT_EQ(call["index"], 0);
        // The function's name is checked only on a fragment that has an id; the arguments are
        // gathered from each fragment, with or without one.
        if (call.contains("id")) {
            EXPECT_EQ(call["function"]["name"], "lookup");  // the first tool the request offered
        }
        arguments += call["function"]["arguments"].get<std::string>();
    }
    EXPECT_EQ(content, "chunk1 chunk2 ");
    EXPECT_EQ(arguments, R"({"city":"Paris"})");
    EXPECT_EQ(ids.size(), 1u);
    // Equals the two content chunks: the tool call fragments add nothing to the count.
    EXPECT_EQ(usage["completion_tokens"], 2);
}

// Here the answers are not streamed, so a fault affects one JSON body. Each row states the ending,
// the status and content type the client saw, and a check of the body.
TEST(FakeUpstream, FaultsChosenByModel) {
    struct Case {
        std::string model;
        Ending ending;
        long status;
        std::string content_type;
        std::function<bool(const std::string&)> body_ok;
    };
    // Returns a check for the given error type. The inner lambda copies the string, because it
    // outlives the parameter it was made from.
    auto error_of_type = [](std::string type) {
        return [type](const std::string& body) { return parse(body)["error"]["type"] == type; };
    };
    auto not_json = [](const std::string& body) { return parse(body).is_discarded(); };
    // For a JSON body the cut counts bytes: cut-after-5 leaves the five characters {"id" of it. In
    // the streamed test the same directive counts events. A reset gives no answer at all, so its
    // status is 0 and its type and body are empty.
    const Case cases[] = {
        {"fail-429", Ending::whole, 429, "application/json", error_of_type("rate_limit_error")},
        {"fail-401", Ending::whole, 401, "application/json", error_of_type("authentication_error")},
        {"fail-503+slow-first-byte-1", Ending::whole, 503, "application/json",
         error_of_type("server_error")},
        {"status-599", Ending::whole, 599, "application/json", error_of_type("server_error")},
        {"bad-json", Ending::whole, 200, "application/json", not_json},
        {"wrong-shape", Ending::whole, 200, "application/json",
         [](const std::string& body) { return !parse(body).contains("choices"); }},
        {"wrong-content-type", Ending::whole, 200, "text/plain",
         [](const std::string& body) { return parse(body)["object"] == "chat.completion"; }},
        {"no-usage", Ending::whole, 200, "application/json",
         [](const std::string& body) { return !parse(body).contains("usage"); }},
        {"cut-after-5", Ending::cut, 200, "application/json",
         [](const std::string& body) { return body == R"({"id")"; }},
        {"reset", Ending::failed, 0, "", [](const std::string& body) { return body.empty(); }},
    };
    auto server = start_server();
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Client client;
        const auto reply = client.post(server->url() + "/v1/chat/completions", chat_body(c.model));
        EXPECT_EQ(ending_of(reply), c.ending) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_type, c.content_type);
        EXPECT_TRUE(c.body_ok(reply.body)) << reply.body;
    }
    // One record for each row, the reset one included: a request is logged even if its answer
    // never comes.
    EXPECT_EQ(server->log().size(), std::size(cases));
}

// Hang sends nothing, stall sends only the head. Both hold the connection until stop(), so the
// test stops the server to make them end.
TEST(FakeUpstream, HangAndStallHoldTheConnectionUntilStopped) {
    for (const auto model : {"hang", "stall"}) {
        SCOPED_TRACE(model);
        auto server = start_server();
        ASSERT_TRUE(server);
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.connected());
        connection.send(raw_chat_request(model));
        // The request must have arrived before the server is stopped, or the connection could end
        // without the fault having been reached.
        ASSERT_TRUE(server->log().wait_for(1));
        // Only stall has a head to read. Reading here for hang would block until the socket's time
        // limit.
        const std::string head =
            model == std::string_view("stall") ? connection.read("\r\n\r\n") : "";
        server->stop();
        // Reads until the close, so it has to follow stop(). Anything returned here would be bytes
        // sent after the head.
        const auto rest = connection.read();
        if (head.empty()) {
            EXPECT_EQ(rest, "");
        } else {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
            // read() returns everything it received, so an end right at the blank line shows that
            // no body byte was in it.
            EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "body bytes came with the head";
            EXPECT_EQ(rest, "") << "a stalled answer sent part of its body";
        }
    }
}

// A client reaches the real provider names through the fake as its proxy: CONNECT goes over plain
// HTTP, then TLS runs inside the tunnel. No name lookup or outside connection is part of the test.
TEST(FakeUpstream, TunnelsTlsToEachProviderHost) {
    struct Case {
        std::string host;
        std::string base_path;
    };
    const Case cases[] = {{"api.openai.com", "/v1"},
                          {"openrouter.ai", "/api/v1"},
                          {"api.groq.com", "/openai/v1"},
                          {"api.sambanova.ai", "/v1"}};
    Options options;
    options.proxy = true;
    auto server = start_server(options);
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Client client;
        client.use_proxy(server->url());
        // The fake presents a certificate for the provider's host, which the client accepts only
        // with the test root added.
        client.trust_test_root();
        const auto url = "https://" + c.host + c.base_path + "/chat/completions";
        const auto whole = client.post(url, chat_body("m"));
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        EXPECT_EQ(whole.connect_status, 200);
        EXPECT_EQ(parse(whole.body)["choices"][0]["message"]["content"], "chunk1 chunk2 chunk3 ");
        const auto streamed = client.post(url, chat_body("m", true));  // same tunnel, kept alive
        ASSERT_TRUE(streamed.error.empty()) << streamed.error;
        EXPECT_EQ(sse_data(streamed.body).back(), "[DONE]");
    }
    const auto connects = server->log().connects();
    // One CONNECT for each host although two requests went to it, which proves that the second
    // request reused the tunnel.
    ASSERT_EQ(connects.size(), std::size(cases));
    for (std::size_t i = 0; i < connects.size(); ++i) {
        EXPECT_EQ(connects[i].target, cases[i].host + ":443");
        EXPECT_TRUE(connects[i].accepted);
    }
    const auto requests = server->log().requests();
    ASSERT_EQ(requests.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Requests come in pairs in the order of the table: entries 0 and 1 belong to the first
        // host, and entry 5 to the third, since 5 / 2 is 2.
        const auto& c = cases[i / 2];
        EXPECT_EQ(requests[i].tunnel, c.host + ":443");
        EXPECT_TRUE(requests[i].tls);
        EXPECT_EQ(requests[i].target, c.base_path + "/chat/completions");
    }
}

// One URL has an unknown host, the other a known host on port 8443, so both parts of the target
// are seen to count.
TEST(FakeUpstream, RefusesTunnelsToOtherHostsAndPorts) {
    Options options;
    options.proxy = true;
    auto server = start_server(options);
    ASSERT_TRUE(server);
    for (const auto url : {"https://example.com/v1/chat/completions",
                           "https://api.openai.com:8443/v1/chat/completions"}) {
        SCOPED_TRACE(url);
        Client client;
        client.use_proxy(server->url());
        client.trust_test_root();
        const auto reply = client.post(url, chat_body("m"));
        EXPECT_FALSE(reply.error.empty());
        // The refusal is the proxy's answer to CONNECT, so it appears as connect_status, next to
        // an error for the request that could not be sent.
        EXPECT_EQ(reply.connect_status, 403);
    }
    const auto connects = server->log().connects();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].target, "example.com:443");
    EXPECT_FALSE(connects[0].accepted);
    EXPECT_FALSE(connects[1].accepted);
    // Refused tunnels are logged as connects only; no request got through to be recorded.
    EXPECT_EQ(server->log().size(), 0u);

    // Without proxy mode no tunnel opens at all.
    auto plain = start_server();
    ASSERT_TRUE(plain);
    Client client;
    client.use_proxy(plain->url());
    client.trust_test_root();
    const auto reply = client.post("https://api.openai.com/v1/chat/completions", chat_body("m"));
    // Here CONNECT is an unsupported method, hence 405, while proxy mode answers 403 for a target
    // it does not allow.
    EXPECT_EQ(reply.connect_status, 405);
}

TEST(FakeUpstream, ServesTlsDirectly) {
    Options options;
    options.transport = Transport::tls;
    auto server = start_server(options);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->url().starts_with("https://127.0.0.1:"));
    Client client;
    client.trust_test_root();
    const auto reply =
        client.post(server->url() + "/v1/embeddings", R"({"model":"e","input":"abc"})");
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    // The first value is the input's index, 0, and the second its length, 3 for "abc". Without a
    // "dimensions" field there are four values.
    EXPECT_EQ(parse(reply.body)["data"][0]["embedding"], Json::parse("[0.0, 3.0, 0.5, 0.25]"));
    ASSERT_TRUE(server->log().wait_for(1));
    EXPECT_TRUE(server->log().requests()[0].tls);
}

TEST(FakeUpstream, ReadsTranscriptionUploads) {
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client;
    // Large enough that clients ask for "100 Continue" first; the body waits for the fake to ask.
    const std::string audio(1'500'000, 'a');
    // An entry with an empty third string is a plain field; only the file has a name there.
    const auto reply = client.post_form(server->url() + "/openai/v1/audio/transcriptions",
                                        {{"model", "whisper-1", ""},
                                         {"file", audio, "clip.mp3"},
                                         {"language", "de", ""},
                                         {"prompt", "names", ""}},
                                        {"Expect: 100-continue"});
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    EXPECT_EQ(reply.status, 200);
    const auto json = parse(reply.body);
    EXPECT_EQ(json["text"], "transcribed 1500000 bytes of clip.mp3 with whisper-1, prompt names");
    EXPECT_EQ(json["language"], "de");
    // The duration follows from the size at 1000 bytes to a second: 1,500,000 bytes make 1500.
    EXPECT_DOUBLE_EQ(json["duration"].get<double>(), 1500.0);
    ASSERT_TRUE(server->log().wait_for(1));
    const auto request = server->log().requests()[0];
    EXPECT_TRUE(request.header("content-type")->starts_with("multipart/form-data; boundary="));
    // The log keeps the form as it came, with boundaries and part headers, so it is longer than
    // the audio inside it.
    EXPECT_GT(request.body.size(), audio.size());

    // Names in a form need not be UTF-8; the answer must still be JSON.
    const auto odd_name = client.post_form(server->url() + "/v1/audio/transcriptions",
                                           {{"model", "w", ""}, {"file", "x", "\xff.mp3"}});
    EXPECT_EQ(odd_name.status, 200);
    // The invalid byte becomes U+FFFD. With no prompt field the text ends after the model name.
    EXPECT_EQ(parse(odd_name.body)["text"], "transcribed 1 bytes of \uFFFD.mp3 with w");

    // Two ways to lack an upload: a proper form without a file, and a body that is no form. Both
    // are answered with 400.
    const auto no_file =
        client.post_form(server->url() + "/v1/audio/transcriptions", {{"model", "whisper-1", ""}});
    EXPECT_EQ(no_file.status, 400);
    const auto not_a_form = client.post(server->url() + "/v1/audio/transcriptions", "{}");
    EXPECT_EQ(not_a_form.status, 400);
}

TEST(FakeUpstream, AsksForTheBodyWhenTheClientExpectsContinue) {
    auto server = start_server();
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    const auto body = chat_body("m");
    // Sends only the head. The body is held back until the interim answer has come, which a full
    // client would do by itself.
    connection.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // Compares all that was received, so a final answer sent too early would fail here. It also
    // leaves nothing of the interim answer in front of the next read.
    EXPECT_EQ(connection.read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(body);
    // "chunk3" is the last word of the default content, so reading stops there without waiting for
    // the connection to close.
    EXPECT_TRUE(connection.read("chunk3").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(FakeUpstream, StreamsSpeechAudio) {
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client;
    const auto reply = client.post(server->url() + "/v1/audio/speech",
                                   R"({"model":"tts+chunks-4","input":"hi","voice":"v"})");
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    EXPECT_EQ(reply.content_type, "audio/mpeg");
    // Four chunks of 1024 bytes each.
    ASSERT_EQ(reply.body.size(), 4096u);
    for (std::size_t k = 0; k < reply.body.size(); ++k) {
        // The pattern's period of 251 does not divide 1024, so chunks differ from each other: the
        // second starts at 1024 % 251 = 20. A lost, repeated or swapped chunk is therefore
        // noticed.
        ASSERT_EQ(static_cast<unsigned char>(reply.body[k]), k % 251) << "byte " << k;
    }
    const auto cut = client.post(server->url() + "/v1/audio/speech",
                                 R"({"model":"tts+cut-after-2","input":"hi","voice":"v"})");
    EXPECT_EQ(ending_of(cut), Ending::cut) << cut.error;
    // For audio the cut counts chunks: 2 × 1024 = 2048 bytes arrive before the break.
    EXPECT_EQ(cut.body.size(), 2048u);
}

TEST(FakeUpstream, AnswersEmbeddingsPerInput) {
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client;
    const auto reply = client.post(server->url() + "/v1/embeddings",
                                   R"({"model":"e","input":["a","bcd"],"dimensions":3})");
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    // Each embedding begins with the input's index and length and is trimmed to the three
    // dimensions asked for. The token count is the sum of the lengths, 1 + 3 = 4.
    EXPECT_EQ(parse(reply.body), Json::parse(R"({"object":"list","data":[
        {"object":"embedding","embedding":[0.0,1.0,0.5],"index":0},
        {"object":"embedding","embedding":[1.0,3.0,0.5],"index":1}],
        "model":"e","usage":{"prompt_tokens":4,"total_tokens":4}})"));

    // As a real upstream does: the same values as little-endian float32 bytes in Base64.
    const auto base64 = client.post(
        server->url() + "/v1/embeddings",
        R"({"model":"e","input":["a","bcd"],"dimensions":3,"encoding_format":"base64"})");
    ASSERT_TRUE(base64.error.empty()) << base64.error;
    // Three floats of 4 bytes are 12 bytes, which Base64 writes as 16 characters without padding.
    EXPECT_EQ(parse(base64.body)["data"][0]["embedding"], "AAAAAAAAgD8AAAA/");
    EXPECT_EQ(parse(base64.body)["data"][1]["embedding"], "AACAPwAAQEAAAAA/");
}

TEST(FakeUpstream, RefusesBadRequestsAndKeepsServing) {
    struct Case {
        std::string path;
        std::string body;
        long status;
    };
    // Covers bodies that are not JSON or not an object, missing or mistyped fields, text that is
    // not UTF-8, a negative dimension, and a path that no route serves.
    const Case cases[] = {
        {"/v1/chat/completions", "{not json", 400},
        {"/v1/chat/completions", "[1,2]", 400},
        {"/v1/chat/completions", R"({"messages":[]})", 400},
        {"/v1/chat/completions", R"({"model":7,"messages":[]})", 400},
        {"/v1/chat/completions", R"({"model":"m"})", 400},
        {"/v1/chat/completions", "{\"model\":\"\xff\xfe\",\"messages\":[]}", 400},
        {"/v1/embeddings", R"({"model":"e","input":[1,2]})", 400},
        {"/v1/embeddings", R"({"model":"e","input":"x","dimensions":-1})", 400},
        {"/v1/audio/speech", R"({"model":"t"})", 400},
        {"/v1/models/chat", "{}", 404},
    };
    auto server = start_server();
    ASSERT_TRUE(server);
    Client client;  // one connection throughout: a refusal must not end it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = client.post(server->url() + c.path, c.body);
        ASSERT_TRUE(reply.error.empty()) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        // A refusal still carries a JSON body, so a client can parse it like any other answer.
        EXPECT_FALSE(parse(reply.body).is_discarded()) << reply.body;
    }
    EXPECT_EQ(client.get(server->url() + "/v1/chat/completions").status, 405);

    // Bytes that are not HTTP need a connection of their own: read() without a marker returns once
    // the server has closed it. The request after that shows that the other client's connection
    // was not affected.
    RawConnection garbage(server->port());
    garbage.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(garbage.read().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(client.post(server->url() + "/v1/chat/completions", chat_body("m")).status, 200);
}

TEST(FakeUpstream, FastModeAnswersFromPreparedBodiesWithoutRecording) {
    Options options;
    options.fast = true;
    options.threads = 2;
    auto server = start_server(options);
    ASSERT_TRUE(server);
    Client client;
    const auto url = server->url() + "/v1/chat/completions";
    const auto whole = client.post(url, chat_body("fail-500"));  // directives do not apply
    ASSERT_TRUE(whole.error.empty()) << whole.error;
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(parse(whole.body)["object"], "chat.completion");
    // The blank before the colon is deliberate: the stream flag must be found however the JSON is
    // spaced.
    const auto streamed = client.post(url, R"({"model":"m","messages":[],"stream" : true})");
    ASSERT_TRUE(streamed.error.empty()) << streamed.error;
    EXPECT_EQ(sse_data(streamed.body).back(), "[DONE]");
    EXPECT_EQ(client.post(server->url() + "/nowhere", "{}").status, 404);
    // Nothing is recorded in this mode, so a test that needs the log cannot use it.
    EXPECT_EQ(server->log().size(), 0u);
}

}  // namespace
}  // namespace trevalo::fake_upstream

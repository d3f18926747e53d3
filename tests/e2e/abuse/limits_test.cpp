// Request heads and bodies at and just past the limits of the HTTP layer, as a client sees them.

#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/abuse/gateway.hpp"

namespace trevalo::e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kBodyLimit = 2'097'152;
constexpr std::size_t kHeadLimit = 417'792;
constexpr std::size_t kTargetLimit = 65'534;
constexpr const char* kAdminToken = "abuse-admin-token";

// A health request with `count` header fields, Host included.
std::string with_fields(int count) {
    std::string raw = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < count; ++i) raw += "X-Field-" + std::to_string(i) + ": v\r\n";
    return raw + "\r\n";
}

// A health request whose target is `length` bytes long.
std::string with_target(std::size_t length) {
    const std::string path = "/health?pad=";
    return "GET " + path + std::string(length - path.size(), 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

constexpr std::string_view kStartLine = "GET /health HTTP/1.1\r\n";

// A health request whose head, blank line included, is `bytes` long.
std::string head_of(std::size_t bytes) {
    const std::string start = std::string(kStartLine) + "Host: x\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(bytes - start.size() - end.size(), 'p') + end;
}

// A health request with one field line (its line ending included) of `bytes` bytes.
std::string one_field_of(std::size_t bytes) {
    const std::string start = "X-Pad: ";
    return std::string(kStartLine) + "Host: x\r\n" + start +
           std::string(bytes - start.size() - 2, 'p') + "\r\n\r\n";
}

// A health request with `count` field lines of `bytes` bytes each (count below 100).
std::string many_fields_of(int count, std::size_t bytes) {
    std::string raw = std::string(kStartLine) + "Host: x\r\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = "X-Pad-" + std::to_string(100 + i) + ": ";
        raw += name + std::string(bytes - name.size() - 2, 'p') + "\r\n";
    }
    return raw + "\r\n";
}

// A health request with three field lines of `bytes` bytes each.
std::string three_fields_of(std::size_t bytes) {
    return many_fields_of(3, bytes);
}

// A chat body of exactly `bytes` bytes, most of them one message's content.
std::string chat_body(std::size_t bytes) {
    const std::string start = R"({"model":"chat-m","messages":[{"role":"user","content":")";
    const std::string end = R"("}]})";
    return start + std::string(bytes - start.size() - end.size(), 'a') + end;
}

// The head of a chunked POST: to /rpc with the admin token on the admin socket, to the chat
// endpoint with the client key on the REST socket (the length-framed head, re-framed).
std::string chunked_post_head(const Gateway& gateway, const std::string& socket) {
    if (socket == gateway.rpc()) {
        return std::string("POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") +
               kAdminToken +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    }
    std::string head = gateway.post("/v1/chat/completions", "");
    head.erase(head.find("Content-Length:"));
    return head + "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunked_chat(const Gateway& gateway, const std::string& body) {
    std::string raw = chunked_post_head(gateway, gateway.rest());
    constexpr std::size_t kChunk = 65'536;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const std::string piece = body.substr(at, kChunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        raw += size + piece + "\r\n";
    }
    return raw + "0\r\n\r\n";
}

// Sends `start`, then `filler` over and over, until the server answers or closes or `limit` bytes
// have gone out; how many bytes went out.
std::size_t send_until_answered(Client& client, const std::string& start, char filler,
                                std::size_t limit) {
    client.send(start);
    const std::string piece(16 * 1024, filler);
    std::size_t sent = start.size();
    while (sent < limit) {
        pollfd ready{.fd = client.fd(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 5) != 0) break;  // a reply, the end, or an error
        const auto n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

TEST(AbuseLimits, HeadsAtTheirLimitsAreServedAndOnePastIsRefusedAndClosed) {
    Gateway gateway;
    struct Case {
        std::string name;
        std::string raw;
        int status;
    };
    const std::vector<Case> cases = {
        {"100 header fields", with_fields(100), 200},
        {"101 header fields", with_fields(101), 431},
        {"target of 65,534 bytes", with_target(kTargetLimit), 200},
        {"target of 65,535 bytes", with_target(kTargetLimit + 1), 414},
        {"head of 417,792 bytes", head_of(kHeadLimit), 200},
        // Past the limit by one byte, in one field line, and in several that fit one by one.
        {"head of 417,793 bytes", head_of(kHeadLimit + 1), 431},
        {"one field of 417,793 bytes", one_field_of(kHeadLimit + 1), 431},
        {"three fields of 208,896 bytes", three_fields_of(kHeadLimit / 2), 431},
        {"98 fields of 4,264 bytes", many_fields_of(98, 4'264), 431},
    };
    for (const auto& socket : {gateway.rest(), gateway.rpc()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " on " + socket);
            Client client(socket);
            client.send(c.raw);
            const auto reply = client.read_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, c.status);
            if (c.status == 200) {
                // The connection goes on serving.
                client.send(get("/health"));
                const auto next = client.read_reply();
                ASSERT_TRUE(next.has_value());
                EXPECT_EQ(next->status, 200);
            } else {
                EXPECT_EQ(reply->headers.get("connection"), "close");
                EXPECT_TRUE(reply->body.empty());
                EXPECT_TRUE(client.closed_without_data());
            }
        }
    }
}

TEST(AbuseLimits, BodiesOfTwoMebibytesAreReadAndOneByteMoreIsRefusedWith413) {
    Gateway gateway;
    const std::string at_limit = chat_body(kBodyLimit);
    const std::string past_limit = chat_body(kBodyLimit + 1);
    struct Case {
        std::string name;
        std::string raw;
        int status;
    };
    const std::vector<Case> cases = {
        {"length-framed, at the limit", gateway.chat(at_limit), 200},
        {"length-framed, one byte past", gateway.chat(past_limit), 413},
        {"chunked, at the limit", chunked_chat(gateway, at_limit), 200},
        {"chunked, one byte past", chunked_chat(gateway, past_limit), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(gateway.rest());
        client.send(c.raw);
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status) << reply->body.substr(0, 200);
        if (c.status == 200) {
            EXPECT_THAT(reply->body, HasSubstr(R"("content":"chunk1 chunk2 chunk3 ")"));
            // The whole message went upstream.
            const auto sent = gateway.upstream().log().requests();
            ASSERT_FALSE(sent.empty());
            EXPECT_THAT(sent.back().body, HasSubstr(std::string(kBodyLimit - 100, 'a')));
            client.send(get("/health"));
            const auto next = client.read_reply();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->status, 200);
        } else {
            EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(reply->headers.get("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->headers.get("connection"), "close");
            EXPECT_TRUE(client.closed_without_data());
        }
    }

    // A client that waits for "100 Continue" before a body announced as too long gets the
    // refusal instead and never has to send the body.
    Client waiting(gateway.rest());
    std::string head = gateway.chat(past_limit);
    head.erase(head.find("\r\n\r\n"));
    waiting.send(head + "\r\nExpect: 100-continue\r\n\r\n");
    const auto refused = waiting.read_reply();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(waiting.closed_without_data());

    // Only the two bodies within the limit reached the handler.
    EXPECT_EQ(gateway.metrics(), R"({"errors_total":0,"requests_total":2,"unique_ips":0})");
}

// A chunk-size line, an extension or a trailer that never ends would otherwise be buffered without
// bound while the client goes on sending.
TEST(AbuseLimits, EndlessChunkFramingIsRefusedEarlyOnBothSockets) {
    Gateway gateway(std::map<std::string, std::string>{{"ADMIN_TOKEN", kAdminToken}});
    constexpr std::size_t kSendLimit = 1024 * 1024;
    struct Case {
        std::string name;
        std::string start;
        char filler;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"chunk size line", "1", '1', "chunk size line too long"},
        {"chunk extension", "10;ext=", 'a', "chunk size line too long"},
        {"trailer field", "0\r\nX-Trailer: ", 'a', "trailer fields too long"},
    };
    for (const auto& socket : {gateway.rest(), gateway.rpc()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " on " + socket);
            Client client(socket);
            const std::size_t sent = send_until_answered(
                client, chunked_post_head(gateway, socket) + c.start, c.filler, kSendLimit);
            EXPECT_LT(sent, kSendLimit);
            const auto reply = client.read_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, 400);
            EXPECT_EQ(reply->body, "Failed to buffer the request body: " + c.reason);
            EXPECT_EQ(reply->headers.get("connection"), "close");

            const auto next = request(socket, get("/health"));
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->status, 200);
        }
    }
}

TEST(AbuseLimits, ChunkedBodiesWithExtensionsAndTrailersAreRead) {
    Gateway gateway(std::map<std::string, std::string>{{"ADMIN_TOKEN", kAdminToken}});
    // Extensions and trailers well inside their limits, and a chunk line split over two writes.
    const std::string extension = ";name=" + std::string(1'000, 'e') + ";flag";
    const std::string trailers = "X-Checksum: " + std::string(8'000, 't') + "\r\nX-Other: 1\r\n";
    auto chunked = [&](const std::string& body) {
        const std::size_t half = body.size() / 2;
        char first[64];
        char second[64];
        std::snprintf(first, sizeof first, "%zx", half);
        std::snprintf(second, sizeof second, "%zx", body.size() - half);
        return std::vector<std::string>{
            std::string(first) + extension + "\r\n" + body.substr(0, half) + "\r\n" + second,
            extension + "\r\n" + body.substr(half) + "\r\n0" + extension + "\r\n" + trailers +
                "\r\n",
        };
    };
    struct Case {
        std::string socket;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {gateway.rest(), R"({"model":"chat-m","messages":[{"role":"user","content":"hi"}]})",
         R"("content":"chunk1 chunk2 chunk3 ")"},
        {gateway.rpc(), R"({"jsonrpc":"2.0","method":"health","id":7})", R"("id":7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket);
        Client client(c.socket);
        client.send(chunked_post_head(gateway, c.socket));
        for (const auto& piece : chunked(c.body)) client.send(piece);
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_THAT(reply->body, HasSubstr(c.expected));
        // The connection goes on serving.
        client.send(get("/health"));
        const auto next = client.read_reply();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->status, 200);
    }
}

}  // namespace
}  // namespace trevalo::e2e

#include "upstream/detail/tls_session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/upstream/test_roots.hpp"
#include "support/upstream/tls_material.hpp"
#include "support/upstream/tls_peer.hpp"

namespace trevalo::upstream::detail {
namespace {

using testing::TlsPeer;

// Hands `ciphertext` to `session` as a connection would, keeping what it did not use.
void deliver(TlsSession& session, const std::string& ciphertext) {
    if (ciphertext.empty()) return;
    session.feed(ciphertext.data(), ciphertext.size());
    session.keep_unread();
}

// Runs the handshake between the two over memory; the client's last step.
TlsSession::Progress shake_hands(TlsSession& client, TlsPeer& server) {
    for (int step = 0; step < 10; ++step) {
        const TlsSession::Progress progress = client.handshake();
        server.receive(std::exchange(client.outgoing(), {}));
        if (progress != TlsSession::Progress::NeedInput) return progress;
        deliver(client, server.take_output());
    }
    return TlsSession::Progress::Failed;
}

// What the client decrypts until it can go no further, and why it stopped.
std::pair<std::string, TlsSession::Progress> decrypt_all(TlsSession& client) {
    std::string plain;
    char room[1024];
    for (;;) {
        std::size_t n = 0;
        const TlsSession::Progress progress = client.decrypt(room, sizeof room, n);
        if (progress != TlsSession::Progress::Done) return {plain, progress};
        plain.append(room, n);
    }
}

TEST(TlsSession, HandshakeAndARoundTripWithAServer) {
    auto client = TlsSession::client(testing::test_tls_context(), "127.0.0.1");
    ASSERT_TRUE(client) << client.error();
    TlsPeer server(testing::fixture_identity());
    ASSERT_EQ(shake_hands(*client, server), TlsSession::Progress::Done);
    EXPECT_TRUE(server.handshake_done());

    ASSERT_EQ(client->encrypt("ping"), TlsSession::Progress::Done);
    server.receive(std::exchange(client->outgoing(), {}));
    EXPECT_EQ(server.take_received(), "ping");

    server.send("pong");
    deliver(*client, server.take_output());
    const auto [plain, stopped] = decrypt_all(*client);
    EXPECT_EQ(plain, "pong");
    EXPECT_EQ(stopped, TlsSession::Progress::NeedInput);
    EXPECT_TRUE(client->idle());
}

TEST(TlsSession, AServerWithoutTheNameFailsTheHandshakeWithTheVerdict) {
    auto client = TlsSession::client(testing::test_tls_context(), "not-in-the-certificate.example");
    ASSERT_TRUE(client) << client.error();
    TlsPeer server(testing::fixture_identity());
    EXPECT_EQ(shake_hands(*client, server), TlsSession::Progress::Failed);
    EXPECT_TRUE(client->failure().starts_with("SSL certificate problem")) << client->failure();
}

// How the peer's end of the connection reads: close_notify ends the session; an end without it
// breaks the session, inside a record and (as OpenSSL 3 reads it: a cut cannot be told from it)
// at a record's end too, after the whole records have been read.
TEST(TlsSession, APeerThatClosesMidRecordBreaksTheSession) {
    struct Case {
        const char* name;
        bool close_notify;
        bool cut_record;
        std::string plain;
        TlsSession::Progress stopped;
    };
    for (const Case& c :
         {Case{"close_notify", true, false, "hello", TlsSession::Progress::Closed},
          Case{"end at a record boundary", false, false, "hello", TlsSession::Progress::Failed},
          Case{"end inside a record", false, true, "", TlsSession::Progress::Failed}}) {
        SCOPED_TRACE(c.name);
        auto client = TlsSession::client(testing::test_tls_context(), "127.0.0.1");
        ASSERT_TRUE(client) << client.error();
        TlsPeer server(testing::fixture_identity());
        ASSERT_EQ(shake_hands(*client, server), TlsSession::Progress::Done);
        deliver(*client, server.take_output());  // session tickets
        server.send("hello");
        if (c.close_notify) server.close();
        std::string bytes = server.take_output();
        if (c.cut_record) bytes.resize(bytes.size() / 2);
        deliver(*client, bytes);
        client->input_ended();
        const auto [plain, stopped] = decrypt_all(*client);
        EXPECT_EQ(plain, c.plain);
        EXPECT_EQ(stopped, c.stopped);
    }
}

}  // namespace
}  // namespace trevalo::upstream::detail

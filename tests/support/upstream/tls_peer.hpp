#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <string>
#include <string_view>

#include "support/upstream/test_server.hpp"

namespace trevalo::upstream::testing {

// The server side of a TLS session over memory buffers, stepped by the test: ciphertext from the
// client goes in with receive(), what the server has to send comes out of take_output(). It
// lets a test send a record cut short, which no real server does.
class TlsPeer {
  public:
    explicit TlsPeer(const TlsIdentity& identity);
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;
    ~TlsPeer();

    // Takes ciphertext from the client and runs the handshake, or reads application data, as
    // far as it goes.
    void receive(std::string_view ciphertext);
    bool handshake_done() const;
    // The handshake failed (the client refused the server, say).
    bool failed() const { return failed_; }

    // Ciphertext the server has produced since the last call.
    std::string take_output();
    // Encrypts `plain` as application data into the output.
    void send(std::string_view plain);
    // A close_notify alert into the output.
    void close();
    // The application data the client has sent, handed out once.
    std::string take_received();

  private:
    void step();

    boost::asio::ssl::context context_;
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;   // owned by ssl_
    BIO* output_ = nullptr;  // owned by ssl_
    std::string received_;
    bool failed_ = false;
};

}  // namespace trevalo::upstream::testing

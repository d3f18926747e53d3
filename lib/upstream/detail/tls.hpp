#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>

namespace trevalo::upstream::detail {

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

// The TLS settings of every upstream connection: TLS 1.2 and 1.3 only, the peer verified against
// the built-in roots alone (never the system store), ALPN offering only "http/1.1", and OpenSSL's
// buffers released while a connection waits between records. Host names are checked per
// connection (see Connection::start_tls). The error says what could not be set up.
std::expected<SslContext, std::string> make_client_tls_context();

}  // namespace trevalo::upstream::detail

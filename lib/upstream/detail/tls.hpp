#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>

#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream::detail {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The parsed certificates of a TrustedRoots. A store is reference-counted by OpenSSL: every TLS
// context made from it takes a reference instead of a copy.
struct RootStore {
    std::unique_ptr<X509_STORE, StoreFree> store;
};

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

// The TLS settings of every upstream connection: TLS 1.2 and 1.3 only, the peer verified against
// `roots` alone (never the system store), ALPN offering only "http/1.1", and OpenSSL's
// buffers released while a connection waits between records. Host names are checked per
// connection (see Connection::start_tls). The error says what could not be set up.
std::expected<SslContext, std::string> make_client_tls_context(const TrustedRoots& roots);

}  // namespace trevalo::upstream::detail

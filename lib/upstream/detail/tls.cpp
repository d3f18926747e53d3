#include "upstream/detail/tls.hpp"

#include <openssl/x509.h>

namespace trevalo::upstream::detail {
namespace {

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace

std::expected<SslContext, std::string> make_client_tls_context(const TrustedRoots& roots) {
    if (roots.empty()) return std::unexpected("no trusted root certificates");
    X509_STORE* store = roots.store()->store.get();
    SslContext context(SSL_CTX_new(TLS_client_method()));
    if (!context) return std::unexpected("could not make a TLS context");
    SSL_CTX* raw = context.get();
    // set1 takes a reference: the store stays shared, never copied.
    SSL_CTX_set1_cert_store(raw, store);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_alpn_protos(raw, kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
        return std::unexpected("could not configure the TLS context");
    }
    // A connection between records (a stream waiting for its next event, a pooled connection)
    // holds no read and write buffers.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    return context;
}

}  // namespace trevalo::upstream::detail

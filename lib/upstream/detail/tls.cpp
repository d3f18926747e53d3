#include "upstream/detail/tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>

#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream::detail {
namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The built-in roots parsed once for the process and shared by every context (a store is
// reference-counted): parsing the bundle costs milliseconds and about 1.5 MB. Null if the bundle
// holds no certificate.
X509_STORE* trusted_roots_store() {
    static const std::unique_ptr<X509_STORE, StoreFree> store = [] {
        const std::string_view pem = trusted_roots_pem();
        std::unique_ptr<X509_STORE, StoreFree> built(X509_STORE_new());
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!built || bio == nullptr) {
            BIO_free(bio);
            return std::unique_ptr<X509_STORE, StoreFree>();
        }
        STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        int certificates = 0;
        for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
            const X509_INFO* item = sk_X509_INFO_value(items, i);
            if (item->x509 != nullptr && X509_STORE_add_cert(built.get(), item->x509) == 1) {
                ++certificates;
            }
            if (item->crl != nullptr) X509_STORE_add_crl(built.get(), item->crl);
        }
        sk_X509_INFO_pop_free(items, X509_INFO_free);
        if (certificates == 0) return std::unique_ptr<X509_STORE, StoreFree>();
        // An intermediate in the bundle is an anchor too.
        X509_STORE_set_flags(built.get(), X509_V_FLAG_PARTIAL_CHAIN);
        return built;
    }();
    return store.get();
}

constexpr unsigned char alpn_http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace

std::expected<SslContext, std::string> make_client_tls_context() {
    X509_STORE* store = trusted_roots_store();
    if (store == nullptr) return std::unexpected("no trusted root certificates");
    SslContext context(SSL_CTX_new(TLS_client_method()));
    if (!context) return std::unexpected("could not make a TLS context");
    SSL_CTX* raw = context.get();
    // set1 takes a reference: the store stays shared, never copied.
    SSL_CTX_set1_cert_store(raw, store);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_alpn_protos(raw, alpn_http11, sizeof alpn_http11) != 0) {
        return std::unexpected("could not configure the TLS context");
    }
    // A connection between records (a stream waiting for its next event, a pooled connection)
    // holds no read and write buffers.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    return context;
}

}  // namespace trevalo::upstream::detail

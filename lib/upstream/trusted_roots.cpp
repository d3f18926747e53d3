/*
 * Builds an OpenSSL certificate store from PEM text held in memory. The store is filled and
 * configured first and only then wrapped in a `TrustedRoots`, which shares it as const.
 */
#include "upstream/trusted_roots.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "upstream/detail/tls.hpp"

namespace trevalo::upstream {

std::expected<TrustedRoots, std::string> TrustedRoots::from_pem(std::string_view pem) {
    // Parsing a bundle of public roots costs milliseconds and about 1.5 MB: done once, shared.
    auto parsed = std::make_shared<detail::RootStore>();
    parsed->store.reset(X509_STORE_new());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!parsed->store || bio == nullptr) {
        // Either allocation may have failed; `BIO_free` accepts null.
        BIO_free(bio);
        return std::unexpected("could not make a certificate store");
    }
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int certificates = 0;
    // A bundle that cannot be read gives a null list, which skips the loop and ends in the "no
    // trusted root certificates" error.
    for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
        const X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr && X509_STORE_add_cert(parsed->store.get(), item->x509) == 1) {
            ++certificates;
        }
        if (item->crl != nullptr) X509_STORE_add_crl(parsed->store.get(), item->crl);
    }
    // The store holds its own references to what was added, so the list can be freed whole.
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    if (certificates == 0) return std::unexpected("no trusted root certificates");
    // An intermediate in the bundle is an anchor too.
    X509_STORE_set_flags(parsed->store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return TrustedRoots(std::move(parsed));
}

}  // namespace trevalo::upstream

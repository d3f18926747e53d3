/*
 * Supplies TLS test material as PEM text, either read from fixture files or generated in memory as
 * a root certificate and a leaf signed by it. OpenSSL objects are held in smart pointers from
 * creation on, so a throw halfway through still frees them, and only strings leave the code.
 * Generation and file reading report failure by throwing through one shared check, while the chain
 * check answers false for text it cannot parse.
 */
#include "support/upstream/tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace trevalo::upstream::testing {
namespace {

// The free function is a template argument, so the deleter has no state and the aliases below are
// built from a raw pointer alone.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test TLS material: ") + what);
}

// Both certificates go into the context because some values are computed from them: "hash" from
// the subject's public key, "keyid:always" from the issuer's key identifier. The subject's key
// must therefore be set before this is called.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    // X509_add_ext appends a copy (-1 means at the end), so the extension made here still has to
    // be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null `issuer` makes the certificate self-signed: it names itself as issuer, and the caller
// must pass its own key as `issuer_key`.
Certificate make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer,
                             EVP_PKEY* issuer_key, long serial, bool is_ca) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Validity starts an hour ago, so a clock slightly behind still accepts the certificate, and
    // ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_set_pubkey(certificate.get(), key);
    // This points into the certificate, so adding the entry edits the subject in place and nothing
    // is freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // The subject must already be filled in here, since a self-signed certificate copies its own
    // as issuer name.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        // A client that connects by address matches the IP entry, not the DNS one, so both are
        // listed.
        add_extension(certificate.get(), signer, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1");
        add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // call returns the signature's size, or 0 on failure.
    require(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

std::string to_pem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    // `data` points into the BIO's own buffer without a terminating zero, so the text is copied by
    // length before `bio` goes.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Reads the first certificate in the text and gives null if there is none; both callers check for
// that.
Certificate from_pem(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::filesystem::path fixtures() {
    return std::filesystem::path(TREVALO_FIXTURES_DIR) / "tls";
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    require(in.good(), "cannot read a fixture");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TlsIdentity fixture_identity() {
    return {read_file(fixtures() / "upstream.pem"), read_file(fixtures() / "upstream.key")};
}

std::string fixture_root_pem() {
    return read_file(fixtures() / "root_ca.pem");
}

// Both keys are new on each call, so a leaf from one call does not verify against the root of
// another, although the names are the same.
IssuedChain issue_chain() {
    Key root_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    require(root_key && leaf_key, "EVP_EC_gen");
    Certificate root =
        make_certificate("Untrusted Test Root", root_key.get(), nullptr, root_key.get(), 1, true);
    Certificate leaf =
        make_certificate("localhost", leaf_key.get(), root.get(), root_key.get(), 2, false);
    // The root's private key is not returned, so nothing further can be issued under this root.
    return {to_pem(root.get()), {to_pem(leaf.get()), to_pem(leaf_key.get())}};
}

std::string hashed_file_name(const std::string& certificate_pem) {
    Certificate certificate = from_pem(certificate_pem);
    require(certificate != nullptr, "PEM_read_bio_X509");
    char name[32];
    // The hash is padded to eight hex digits: 0x1a2b gives "00001a2b.0". The suffix numbers
    // certificates that share a hash, and 0 is the first.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
    return name;
}

bool chain_verifies(const std::string& root_pem, const std::string& leaf_pem) {
    Certificate root = from_pem(root_pem);
    Certificate leaf = from_pem(leaf_pem);
    Store store(X509_STORE_new());
    StoreContext context(X509_STORE_CTX_new());
    if (!root || !leaf || !store || !context) return false;
    X509_STORE_add_cert(store.get(), root.get());
    // The null argument passes no intermediates, so the leaf has to be issued by the root
    // directly. `context` is declared after `store` and so is destroyed before the store it refers
    // to.
    X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr);
    return X509_verify_cert(context.get()) == 1;
}

}  // namespace trevalo::upstream::testing

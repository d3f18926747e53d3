/*
 * Runs the server half of a TLS session with no socket: incoming ciphertext is written to one
 * memory BIO, OpenSSL works on it, and its answer collects in another until the test takes it.
 * Each delivery first advances the handshake and then, once that is finished, decrypts whatever is
 * complete.
 */
#include "support/upstream/tls_peer.hpp"

#include <boost/asio/buffer.hpp>
#include <stdexcept>
#include <utility>

namespace trevalo::upstream::testing {

TlsPeer::TlsPeer(const TlsIdentity& identity) : context_(boost::asio::ssl::context::tls_server) {
    context_.use_certificate_chain(boost::asio::buffer(identity.certificate_pem));
    context_.use_private_key(boost::asio::buffer(identity.key_pem), boost::asio::ssl::context::pem);
    ssl_ = SSL_new(context_.native_handle());
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || input_ == nullptr || output_ == nullptr) {
        throw std::runtime_error("TlsPeer: no TLS session");
    }
    // Ownership of both BIOs passes to the session here, so the destructor frees only `ssl_`.
    SSL_set_bio(ssl_, input_, output_);
    SSL_set_accept_state(ssl_);
}

TlsPeer::~TlsPeer() {
    SSL_free(ssl_);
}

void TlsPeer::step() {
    if (!SSL_is_init_finished(ssl_)) {
        const int result = SSL_do_handshake(ssl_);
        // WANT_READ only means that the client's next bytes are needed; other errors are final,
        // and the flag is never reset.
        if (result <= 0 && SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) failed_ = true;
        // Once finished, reading goes on in the same step, since the client's last handshake bytes
        // may arrive together with application data.
        if (!SSL_is_init_finished(ssl_)) return;
    }
    char plain[16 * 1024];
    int n = 0;
    while ((n = SSL_read(ssl_, plain, sizeof plain)) > 0) received_.append(plain, n);
}

void TlsPeer::receive(std::string_view ciphertext) {
    BIO_write(input_, ciphertext.data(), static_cast<int>(ciphertext.size()));
    step();
}

bool TlsPeer::handshake_done() const {
    return SSL_is_init_finished(ssl_) == 1;
}

std::string TlsPeer::take_output() {
    std::string out;
    char chunk[16 * 1024];
    int n = 0;
    while ((n = BIO_read(output_, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
}

void TlsPeer::send(std::string_view plain) {
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) <= 0) {
        throw std::runtime_error("TlsPeer: SSL_write failed");
    }
}

void TlsPeer::close() {
    SSL_shutdown(ssl_);
}

std::string TlsPeer::take_received() {
    return std::exchange(received_, {});
}

}  // namespace trevalo::upstream::testing

/*
 * Runs a client TLS session purely in memory: OpenSSL reads and writes through a BIO whose
 * callbacks take ciphertext from State's input and append ciphertext to its outgoing string. The
 * caller supplies bytes with feed(), or with input_room() followed by received(), then calls
 * handshake(), encrypt() or decrypt() and sends what gathered in outgoing. When input runs dry the
 * BIO asks for a retry, which judge() reports as NeedInput. Bytes given to feed() are borrowed, so
 * keep_unread() must copy the rest before their memory changes.
 */
#include "upstream/detail/tls_session.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <algorithm>
#include <climits>
#include <cstring>

#include "check/expects.hpp"

namespace trevalo::upstream::detail {
namespace {

// inet_pton takes an IPv6 address without brackets, so "::1" counts as an address here and "[::1]"
// as a name. Sixteen bytes are enough for either family.
bool is_ip_literal(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Empties this thread's OpenSSL error queue before an operation whose failure SSL_get_error
// reads. The queue is almost always empty already, and looking costs far less than clearing
// (which walks every slot of it).
void clear_error_queue() noexcept {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// Runs before the members are destroyed, so a BIO callback made during SSL_free still finds a
// whole State. SSL_free also releases the BIO that client() handed over.
TlsSession::State::~State() {
    if (ssl != nullptr) SSL_free(ssl);
}

// A move passes on the pointer alone, so the State stays at the address stored in the BIO. The
// moved-from session has no State left and can only be assigned to or destroyed.
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

BIO_METHOD* TlsSession::bio_method() {
    // Made once for the process and never freed: OpenSSL keeps a pointer to it in every BIO.
    static BIO_METHOD* const kMethod = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trevalo");
        if (made == nullptr) return made;
        BIO_meth_set_read(made, &TlsSession::bio_read);
        BIO_meth_set_write(made, &TlsSession::bio_write);
        BIO_meth_set_ctrl(made, &TlsSession::bio_ctrl);
        // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
        BIO_meth_set_create(made, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return made;
    }();
    return kMethod;
}

int TlsSession::bio_read(BIO* bio, char* out, int size) {
    auto& state = *static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // With no input, 0 tells OpenSSL the stream has ended, while -1 with the retry flag surfaces
    // as SSL_ERROR_WANT_READ. Mixing the two up would turn a wait into a lost connection.
    if (state.input_size == 0) {
        if (state.input_closed) return 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    // Asked for 5 bytes with 1000 held, this hands out 5 and leaves 995 for the next call. A
    // negative size counts as 0.
    const std::size_t count =
        std::min(state.input_size, static_cast<std::size_t>(std::max(size, 0)));
    std::memcpy(out, state.input, count);
    state.input += count;
    state.input_size -= count;
    if (state.input_size == 0) {
        // Nothing held while the connection waits for its next bytes.
        state.input = nullptr;
        state.kept.reset();
    }
    return static_cast<int>(count);
}

// Takes the whole of `data` and asks for no retry, so OpenSSL does not wait on a write here. The
// string grows until the caller sends it and erases what it sent.
int TlsSession::bio_write(BIO* bio, const char* data, int size) {
    auto& state = *static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    state.outgoing.append(data, static_cast<std::size_t>(std::max(size, 0)));
    return size;
}

long TlsSession::bio_ctrl(BIO* bio, int command, long, void*) {
    auto& state = *static_cast<State*>(BIO_get_data(bio));
    switch (command) {
        // There is nothing to flush, but OpenSSL flushes after writing handshake messages and
        // takes a result of 0 as a failure.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return static_cast<long>(state.input_size);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(state.outgoing.size());
        // An empty input alone means "wait"; it is the end once the peer has closed as well.
        case BIO_CTRL_EOF:
            return state.input_closed && state.input_size == 0;
        default:
            return 0;
    }
}

std::expected<TlsSession, std::string> TlsSession::client(SSL_CTX* context,
                                                          const std::string& host) {
    auto state = std::make_unique<State>();
    state->ssl = SSL_new(context);
    BIO_METHOD* method = bio_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    // Either of the two may be missing. BIO_free accepts null, and `state` frees the SSL on
    // return.
    if (state->ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        return std::unexpected("could not make a TLS session");
    }
    // Must be set before OpenSSL first uses the BIO, since the callbacks dereference this pointer
    // unchecked.
    BIO_set_data(bio, state.get());
    SSL_set_bio(state->ssl, bio, bio);  // the session owns the BIO from here
    SSL_set_connect_state(state->ssl);
    // SNI carries host names and not addresses, so an IP literal is given just to the certificate
    // check.
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(state->ssl, host.c_str());
        // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
        SSL_set_hostflags(state->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(state->ssl, host.c_str()) != 1) {
            return std::unexpected("could not set the host name to verify");
        }
    }
    return TlsSession(std::move(state));
}

// Call it straight after the operation that returned `result`, on the same thread: SSL_get_error
// also looks at the thread's error queue, which another OpenSSL call could change.
TlsSession::Progress TlsSession::judge(int result) {
    switch (SSL_get_error(state_->ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return state_->input_closed ? Progress::Closed : Progress::NeedInput;
        case SSL_ERROR_ZERO_RETURN:
            return Progress::Closed;
        case SSL_ERROR_SYSCALL:
            // The connection ended without close_notify and OpenSSL let it pass: the answer's
            // framing decides whether anything was lost. OpenSSL 3 reports such an end as an
            // error of its own (SSL_ERROR_SSL, "unexpected eof while reading") instead.
            if (state_->input_closed && ERR_peek_error() == 0) return Progress::Closed;
            return Progress::Failed;
        default:
            return Progress::Failed;
    }
}

TlsSession::Progress TlsSession::handshake() {
    clear_error_queue();
    const int result = SSL_do_handshake(state_->ssl);
    if (result == 1) return Progress::Done;
    const Progress progress = judge(result);
    // A peer that leaves during the handshake has left no session to end cleanly, so Closed
    // becomes Failed.
    return progress == Progress::Closed ? Progress::Failed : progress;
}

// Belongs after handshake() returned Done: earlier, SSL_write would first try to finish the
// handshake, and its wait for input would come back as Failed.
TlsSession::Progress TlsSession::encrypt(std::string_view plain) {
    while (!plain.empty()) {
        clear_error_queue();
        // SSL_write takes an int, so 3 GiB goes as 2147483647 bytes and then 1073741825.
        const int size = static_cast<int>(std::min<std::size_t>(plain.size(), INT_MAX));
        const int result = SSL_write(state_->ssl, plain.data(), size);
        if (result <= 0) return Progress::Failed;
        plain.remove_prefix(static_cast<std::size_t>(result));
    }
    return Progress::Done;
}

// One call may return less than the input holds, so more can follow a Done. `written` is 0 for the
// other results.
TlsSession::Progress TlsSession::decrypt(char* out, std::size_t capacity, std::size_t& written) {
    written = 0;
    clear_error_queue();
    const int result =
        SSL_read(state_->ssl, out, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    if (result > 0) {
        written = static_cast<std::size_t>(result);
        return Progress::Done;
    }
    return judge(result);
}

void TlsSession::feed(const char* data, std::size_t size) {
    State& state = *state_;
    TREVALO_EXPECTS(state.input_size == 0 || state.input == state.kept.get(),
                    "ciphertext fed while the last feed's unread bytes were not kept");
    if (state.input_size == 0) {
        state.input = data;
        state.input_size = size;
        return;
    }
    // Behind bytes still unread: both go into one kept buffer.
    auto joined = std::make_unique_for_overwrite<char[]>(state.input_size + size);
    // With 3 bytes unread and 10 new, the joined buffer holds 13, the older ones first. The copy
    // comes before `kept` is replaced, because input points into it.
    std::memcpy(joined.get(), state.input, state.input_size);
    std::memcpy(joined.get() + state.input_size, data, size);
    state.kept = std::move(joined);
    state.input = state.kept.get();
    state.input_size += size;
}

// Input points at the new buffer but its size stays 0, so the BIO sees no bytes until received()
// gives the count, which must not exceed `size`.
char* TlsSession::input_room(std::size_t size) {
    State& state = *state_;
    TREVALO_EXPECTS(state.input_size == 0, "room for ciphertext asked while input was held");
    state.kept = std::make_unique_for_overwrite<char[]>(size);
    state.input = state.kept.get();
    return state.kept.get();
}

void TlsSession::received(std::size_t count) {
    State& state = *state_;
    state.input_size = count;
    if (count == 0) {
        // Nothing held while the connection waits for its next bytes.
        state.input = nullptr;
        state.kept.reset();
    }
}

// Bytes partly read from `kept` are copied too, as input then points past its start. That restores
// the equality feed() checks before it joins old bytes and new.
void TlsSession::keep_unread() {
    State& state = *state_;
    if (state.input_size == 0 || state.input == state.kept.get()) return;
    auto kept = std::make_unique_for_overwrite<char[]>(state.input_size);
    std::memcpy(kept.get(), state.input, state.input_size);
    state.kept = std::move(kept);
    state.input = state.kept.get();
}

void TlsSession::release_buffers() {
    // Refused (and harmless) while a buffer still holds part of a record.
    static_cast<void>(SSL_free_buffers(state_->ssl));
}

bool TlsSession::has_input() const {
    // A closed input counts because decrypt() can then report the end without waiting.
    return state_->input_size > 0 || SSL_pending(state_->ssl) > 0 || state_->input_closed;
}

void TlsSession::input_ended() {
    state_->input_closed = true;
}

bool TlsSession::idle() const {
    return state_->input_size == 0 && SSL_pending(state_->ssl) == 0 && state_->outgoing.empty() &&
           !state_->input_closed;
}

// Ask before the next step, which may clear the error queue, and on the same thread. The
// certificate verdict goes first because it names the cause, where the queue holds a more general
// error. Peeking leaves the error in place.
std::string TlsSession::failure() const {
    const long verified = SSL_get_verify_result(state_->ssl);
    if (verified != X509_V_OK) {
        return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified);
    }
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) return "TLS connection failed";
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return std::string("TLS error: ") + text;
}

}  // namespace trevalo::upstream::detail

#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace trevalo::upstream::detail {

// The TLS state of one client connection, doing no I/O itself: the connection feeds it the
// ciphertext it reads and sends the ciphertext it produces. OpenSSL works on these buffers
// through a BIO of our own, so a connection holds no TLS buffer while it waits: OpenSSL's are
// released between records, and ours are taken only while bytes are in them.
class TlsSession {
  public:
    // A client session verifying the server as `host` (a name, sent as SNI and matched against
    // the certificate's names, or an IP literal matched against its addresses).
    static std::expected<TlsSession, std::string> client(SSL_CTX* context, const std::string& host);

    TlsSession(TlsSession&&) noexcept;
    TlsSession& operator=(TlsSession&&) noexcept;
    ~TlsSession();

    enum class Progress {
        Done,       // the step finished
        NeedInput,  // more ciphertext must arrive first (send outgoing() before waiting)
        Closed,     // the peer ended the session (or the connection, when it may)
        Failed,     // see failure()
    };

    // One step of the handshake, as far as the input allows.
    Progress handshake();

    // Encrypts `plain` into outgoing(); Failed only when the session is broken.
    Progress encrypt(std::string_view plain);

    // Decrypts into `out` what the input holds: Done with the byte count written, or why
    // nothing could be.
    Progress decrypt(char* out, std::size_t capacity, std::size_t& written);

    // Ciphertext waiting to be sent; the caller erases what it sent.
    std::string& outgoing() { return state_->outgoing; }

    // Ciphertext read from the peer. The bytes are used where they lie until keep_unread(),
    // which the caller must call before `data` changes.
    void feed(const char* data, std::size_t size);
    void keep_unread();
    // Room for up to `size` bytes of ciphertext in a buffer of the session's own, for a read that
    // waits: a buffer shared by the thread's connections could be written by another one's read
    // meanwhile. received() then takes the count read. Only while no input is held.
    char* input_room(std::size_t size);
    void received(std::size_t count);
    // The peer closed the connection.
    void input_ended();
    // Whether decrypt() may have something to work on without more input.
    bool has_input() const;
    // Gives OpenSSL's record buffers back while the session waits for input. OpenSSL keeps a
    // read buffer from the moment it asks for a record, even with SSL_MODE_RELEASE_BUFFERS.
    void release_buffers();

    // No ciphertext or plaintext is held back: a pooled connection must have none.
    bool idle() const;

    // Why the last step failed: the certificate check's verdict when that failed.
    std::string failure() const;

  private:
    struct State {
        SSL* ssl = nullptr;
        const char* input = nullptr;  // unread ciphertext: the caller's bytes or `kept`
        std::size_t input_size = 0;
        std::unique_ptr<char[]> kept;
        bool input_closed = false;
        std::string outgoing;
        ~State();
    };

    explicit TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
    Progress judge(int result);
    static BIO_METHOD* bio_method();
    static int bio_read(BIO* bio, char* out, int size);
    static int bio_write(BIO* bio, const char* data, int size);
    static long bio_ctrl(BIO* bio, int command, long number, void* pointer);

    // Held by pointer: OpenSSL's BIO points at it, so it must not move.
    std::unique_ptr<State> state_;
};

}  // namespace trevalo::upstream::detail

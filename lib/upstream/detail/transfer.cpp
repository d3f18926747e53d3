#include "upstream/detail/transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>

#include "upstream/detail/client_core.hpp"
#include "upstream/detail/curl_engine.hpp"
#include "upstream/detail/stream_channel.hpp"
#include "upstream/detail/url.hpp"
#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream::detail {
namespace {

constexpr long max_redirects = 10;
constexpr long idle_connection_seconds = 90;
constexpr long keepalive_idle_seconds = 15;
constexpr long keepalive_interval_seconds = 15;
constexpr int keepalive_probes = 3;
constexpr unsigned tcp_user_timeout_ms = 30'000;

// Sockets are made close-on-exec atomically, so that no child process started meanwhile by
// another thread inherits one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// curl 7.88 sets keep-alive idle time and interval itself but has no options for the probe count
// or the user time-out.
int configure_socket(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    const int probes = keepalive_probes;
    const unsigned user_timeout = tcp_user_timeout_ms;
    // Best effort, as curl treats its own keep-alive options: a socket that refuses them still
    // works.
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    return CURL_SOCKOPT_OK;
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The built-in roots parsed once for the process. Handing curl the PEM as a blob instead costs,
// on every transfer, two copies of the whole bundle (curl clones its TLS settings for each new
// transfer, once for the server and once for the proxy) and a byte-wise comparison of it against
// every pooled connection, and each new connection parses the bundle into a store of its own
// (about 1.5 MB held for the connection's life). Null if the bundle holds no certificate.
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
        // As curl sets on the stores it builds: an intermediate in the bundle is an anchor too.
        X509_STORE_set_flags(built.get(), X509_V_FLAG_PARTIAL_CHAIN);
        return built;
    }();
    return store.get();
}

// Runs for each new TLS connection (to the server or to an HTTPS proxy), before the handshake:
// the connection trusts exactly the built-in roots.
CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = trusted_roots_store();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    // A connection between records (a stream waiting for its next event, a pooled connection)
    // holds no read and write buffers, about 34 KiB less for each.
    SSL_CTX_set_mode(static_cast<SSL_CTX*>(ssl_ctx), SSL_MODE_RELEASE_BUFFERS);
    return CURLE_OK;
}

size_t read_part(char* buffer, size_t size, size_t count, void* arg) {
    auto& source = *static_cast<Transfer::PartSource*>(arg);
    const std::size_t length = std::min(size * count, source.data.size() - source.offset);
    std::copy_n(source.data.data() + source.offset, length, buffer);
    source.offset += length;
    return length;
}

int seek_part(void* arg, curl_off_t offset, int origin) {
    auto& source = *static_cast<Transfer::PartSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > source.data.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    source.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
            return HttpErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpErrorKind::Redirect;
        default:
            return HttpErrorKind::Transfer;
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Sets options in order and remembers the first one curl refuses.
class Options {
  public:
    explicit Options(CURL* easy) : easy_(easy) {}

    template <class Value>
    Options& set(CURLoption option, Value value) {
        if (failed_ == CURLE_OK) {
            const CURLcode code = curl_easy_setopt(easy_, option, value);
            if (code != CURLE_OK) failed_ = code;
        }
        return *this;
    }
    CURLcode result() const { return failed_; }

  private:
    CURL* easy_;
    CURLcode failed_ = CURLE_OK;
};

}  // namespace

std::expected<std::shared_ptr<Transfer>, HttpError> Transfer::create(
    std::shared_ptr<const ClientCore> core, Request request, bool streamed, std::stop_token stop) {
    if (auto valid = validate(request); !valid) return std::unexpected(valid.error());
    auto url = inspect_url(request.url);  // validate() accepted it
    auto transfer = std::shared_ptr<Transfer>(new Transfer(std::move(core), std::move(request),
                                                           std::move(url->scheme),
                                                           std::move(url->redacted), streamed));
    if (streamed) {
        const std::weak_ptr<Transfer> weak = transfer;
        transfer->channel_->set_hooks({
            .resume =
                [weak] {
                    CurlEngine::instance().post([weak] {
                        if (auto self = weak.lock()) CurlEngine::instance().resume(self);
                    });
                },
            .abandon = [weak] { request_abort(weak); },
        });
    }
    if (stop.stop_possible()) {
        // Made before the transfer is handed over, so no other thread sees it half made.
        transfer->stop_ = stop;
        transfer->abort_on_stop_.emplace(std::move(stop), AbortOnStop{transfer});
    }
    return transfer;
}

Transfer::Transfer(std::shared_ptr<const ClientCore> core, Request request, std::string scheme,
                   std::string redacted_url, bool streamed)
    : core_(std::move(core)),
      request_(std::move(request)),
      scheme_(std::move(scheme)),
      redacted_url_(std::move(redacted_url)),
      streamed_(streamed) {
    if (streamed_) channel_ = std::make_shared<StreamChannel>(core_->options.stream_buffer_limit);
}

Transfer::~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (mime_ != nullptr) curl_mime_free(mime_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

void Transfer::request_abort(const std::weak_ptr<Transfer>& transfer) {
    CurlEngine::instance().post([transfer] {
        if (auto self = transfer.lock()) CurlEngine::instance().abort(self);
    });
}

std::expected<void, HttpError> Transfer::begin() {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
        return std::unexpected(HttpError{HttpErrorKind::Transfer, "out of memory"});
    }
    return configure();
}

std::expected<void, HttpError> Transfer::configure() {
    bool has_accept = false;
    bool has_content_type = false;
    for (const Header& header : request_.headers) {
        has_accept = has_accept || header_name_equals(header.name, "Accept");
        has_content_type = has_content_type || header_name_equals(header.name, "Content-Type");
        // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
        const std::string line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    if (!has_accept) header_list_ = curl_slist_append(header_list_, "Accept: */*");

    const ClientOptions& options = core_->options;
    const std::string& proxy = core_->proxies.for_scheme(scheme_);

    Options set(easy_);
    set.set(CURLOPT_URL, request_.url.c_str())
        .set(CURLOPT_SHARE, core_->share)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_ERRORBUFFER, error_buffer_)
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, scheme_ == "https" ? "https" : "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, max_redirects)
        .set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()))
        .set(CURLOPT_MAXAGE_CONN, idle_connection_seconds)
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, keepalive_idle_seconds)
        .set(CURLOPT_TCP_KEEPINTVL, keepalive_interval_seconds)
        .set(CURLOPT_OPENSOCKETFUNCTION, &open_socket)
        .set(CURLOPT_SOCKOPTFUNCTION, &configure_socket)
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                     static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3))
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        // No CA file or directory, the compiled-in ones included, or OpenSSL would also trust
        // the system store; the callback installs the built-in roots instead.
        .set(CURLOPT_CAINFO, static_cast<char*>(nullptr))
        .set(CURLOPT_CAPATH, static_cast<char*>(nullptr))
        .set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr))
        .set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr))
        .set(CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots)
        // An empty proxy string also stops curl from reading the environment itself.
        .set(CURLOPT_PROXY, proxy.c_str())
        .set(CURLOPT_NOPROXY, core_->proxies.no_proxy.c_str())
        // Request headers stay inside the tunnel; the proxy's own answer headers are not ours.
        .set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE))
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_HEADERFUNCTION, &Transfer::on_header)
        .set(CURLOPT_HEADERDATA, this)
        .set(CURLOPT_WRITEFUNCTION, &Transfer::on_write)
        .set(CURLOPT_WRITEDATA, this);

    if (request_.method == Method::Get) {
        set.set(CURLOPT_HTTPGET, 1L);
    } else if (const auto* body = std::get_if<Body>(&request_.body)) {
        if (!has_content_type) {
            // Without a type of its own curl would label the body as a urlencoded form.
            const std::string line = body->content_type.empty()
                                         ? std::string("Content-Type:")
                                         : "Content-Type: " + body->content_type;
            header_list_ = curl_slist_append(header_list_, line.c_str());
        }
        set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->bytes.size()))
            .set(CURLOPT_POSTFIELDS, body->bytes.data());
    } else if (const auto* form = std::get_if<MultipartForm>(&request_.body)) {
        mime_ = curl_mime_init(easy_);
        for (const FormPart& source : form->parts) {
            curl_mimepart* part = curl_mime_addpart(mime_);
            auto& reader = part_sources_.emplace_back(std::make_unique<PartSource>(source.data));
            // The part reads the request's own bytes: the caller's copy is the only one.
            curl_mime_name(part, source.name.c_str());
            curl_mime_data_cb(part, static_cast<curl_off_t>(source.data.size()), &read_part,
                              &seek_part, nullptr, reader.get());
            if (source.file_name) curl_mime_filename(part, source.file_name->c_str());
            if (source.content_type) curl_mime_type(part, source.content_type->c_str());
        }
        set.set(CURLOPT_MIMEPOST, mime_);
    } else {
        set.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}).set(CURLOPT_POSTFIELDS, "");
    }
    if (request_.method == Method::Post) {
        // curl would send "Expect: 100-continue" on large bodies and wait for the server.
        header_list_ = curl_slist_append(header_list_, "Expect:");
    }
    set.set(CURLOPT_HTTPHEADER, header_list_);

    if (set.result() != CURLE_OK || header_list_ == nullptr) {
        return std::unexpected(
            HttpError{HttpErrorKind::InvalidRequest,
                      fmt::format("builder error: {}", curl_easy_strerror(set.result()))});
    }
    return {};
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
}

void Transfer::header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new header block: an interim answer, a redirect or the final answer.
        const std::size_t space = line.find(' ');
        unsigned status = 0;
        if (space != std::string_view::npos) {
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        status_ = static_cast<std::uint16_t>(status);
        headers_.fields.clear();
        block_has_location_ = false;
        headers_complete_ = false;
        return;
    }
    if (headers_complete_) return;  // trailers after a chunked body
    if (trim(line).empty()) {
        const bool interim = status_ < 200;
        const bool followed_redirect =
            status_ >= 300 && status_ < 400 && status_ != 304 && block_has_location_;
        if (!interim && !followed_redirect) {
            headers_complete_ = true;
            if (streamed_) CurlEngine::instance().open_soon(shared_from_this());
        }
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.fields.empty()) {
        std::string& value = headers_.fields.back().value;  // obsolete line folding
        value += ' ';
        value += trim(line);
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    Header header{std::string(trim(line.substr(0, colon))),
                  std::string(trim(line.substr(colon + 1)))};
    if (header_name_equals(header.name, "Location")) block_has_location_ = true;
    headers_.fields.push_back(std::move(header));
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string_view block(data, size * count);
    if (!transfer.streamed_) {
        transfer.body_.append(block);
        return block.size();
    }
    // A redirect that curl did not follow after all ends up here with its body.
    if (!transfer.headers_complete_) {
        transfer.headers_complete_ = true;
        CurlEngine::instance().open_soon(transfer.shared_from_this());
    }
    return transfer.channel_->offer(block) ? block.size() : CURL_WRITEFUNC_PAUSE;
}

void Transfer::open() {
    if (opened_) return;
    opened_ = true;
    if (auto* completion = std::get_if<Completion<OpenResult>>(&completion_)) {
        (*completion)(OpenResult(StreamingResponse(status_, headers_, channel_)));
        completion_ = std::monostate{};
    }
}

HttpError Transfer::error_for(CURLcode code) const {
    std::string_view detail = trim(error_buffer_);
    if (detail.empty()) detail = curl_easy_strerror(code);
    const std::string_view phase =
        headers_complete_ ? "error reading response body from" : "error sending request to";
    // The request's own scheme was checked before sending: only a redirect can have another one.
    const std::string_view refused =
        code == CURLE_UNSUPPORTED_PROTOCOL ? "redirect to a refused scheme: " : "";
    return {kind_of(code), fmt::format("{} {}: {}{}", phase, redacted_url_, refused, detail)};
}

void Transfer::finish(CURLcode code) {
    if (streamed_) {
        // A body-less answer never reached the write callback; an answer whose head arrived
        // still reaches the consumer (with its status) before how its body ended.
        if (code == CURLE_OK || headers_complete_) open();
        if (opened_) {
            channel_->close(code == CURLE_OK ? std::nullopt : std::optional(error_for(code)));
        } else {
            fail(error_for(code));
        }
        return;
    }
    auto* completion = std::get_if<Completion<WholeResult>>(&completion_);
    if (completion == nullptr) return;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        (*completion)(
            Response{static_cast<std::uint16_t>(status), std::move(headers_), std::move(body_)});
    } else {
        (*completion)(std::unexpected(error_for(code)));
    }
    completion_ = std::monostate{};
}

void Transfer::cancel() {
    HttpError error{HttpErrorKind::Cancelled, "request cancelled: " + redacted_url_};
    if (opened_) {
        channel_->close(std::move(error));
    } else {
        fail(std::move(error));
    }
}

void Transfer::fail(HttpError error) {
    std::visit(
        [&](auto& completion) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(completion)>, std::monostate>) {
                completion(std::unexpected(std::move(error)));
            }
        },
        completion_);
    completion_ = std::monostate{};
}

void Transfer::keep_until_exit() {
    std::visit(
        [](auto& completion) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(completion)>, std::monostate>) {
                detail::keep_until_exit([kept = std::move(completion)]() mutable {});
            }
        },
        completion_);
    completion_ = std::monostate{};
    if (channel_) channel_->keep_waiter_until_exit();
}

}  // namespace trevalo::upstream::detail

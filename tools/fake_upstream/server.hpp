#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_upstream/behaviour.hpp"
#include "fake_upstream/request_log.hpp"

namespace trevalo::fake_upstream {

enum class Transport { plain, tls };

// The API hosts of the four providers, the only hosts a CONNECT tunnel may be opened to.
std::vector<std::string> provider_hosts();

// The test TLS material of this source tree: root_ca.pem, upstream.pem and upstream.key.
std::filesystem::path test_tls_directory();

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port, see FakeUpstream::port()
    Transport transport = Transport::plain;
    // Accept "CONNECT host:443" for `tunnel_hosts` on a plain listener and serve the API over TLS
    // inside the tunnel. Requests without CONNECT are served directly as well.
    bool proxy = false;
    std::vector<std::string> tunnel_hosts = provider_hosts();
    std::filesystem::path cert_file;  // empty: upstream.pem of test_tls_directory()
    std::filesystem::path key_file;   // empty: upstream.key of test_tls_directory()
    // Answer every endpoint from a body prepared at start-up: no recording, no directives.
    bool fast = false;
    unsigned threads = 1;
    Behaviour defaults;  // for models that name no directive: chunk count, delay between chunks
};

// An OpenAI-compatible fake provider, serving on its own threads until stopped.
class FakeUpstream {
  public:
    static std::expected<std::unique_ptr<FakeUpstream>, std::string> start(Options options);

    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;
    ~FakeUpstream();

    std::uint16_t port() const;
    // "http://host:port" (also the proxy address in proxy mode) or "https://host:port".
    std::string url() const;
    RequestLog& log();

    // Closes the listener and every connection, stalled and hanging ones included, and waits
    // for the serving threads. The log stays readable. Idempotent; the destructor calls it.
    void stop();

  private:
    struct Impl;
    explicit FakeUpstream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevalo::fake_upstream

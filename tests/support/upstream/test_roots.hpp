#pragma once

// The upstream client settings of the tests: the public roots and the test root that signs the
// fake upstream's and the loopback servers' certificates. Programs that include this link
// trevalo_ca_roots_test.

#include <cstdio>
#include <cstdlib>

#include "ca_roots/test_roots.hpp"
#include "upstream/detail/tls.hpp"
#include "upstream/http_client.hpp"
#include "upstream/trusted_roots.hpp"

namespace trevalo::upstream::testing {

// Parsed once per test program.
inline const TrustedRoots& test_roots() {
    static const TrustedRoots kRoots = [] {
        auto parsed = TrustedRoots::from_pem(ca_roots::test_roots_pem());
        if (!parsed) {
            std::fprintf(stderr, "test roots: %s\n", parsed.error().c_str());
            std::abort();
        }
        return *parsed;
    }();
    return kRoots;
}

// The client's TLS settings over test_roots(), made once: for tests of the TLS layer itself.
inline SSL_CTX* test_tls_context() {
    static const detail::SslContext kContext = [] {
        auto made = detail::make_client_tls_context(test_roots());
        if (!made) {
            std::fprintf(stderr, "test TLS context: %s\n", made.error().c_str());
            std::abort();
        }
        return std::move(*made);
    }();
    return kContext.get();
}

inline ClientOptions test_client_options() {
    ClientOptions options;
    options.trusted_roots = test_roots();
    return options;
}

}  // namespace trevalo::upstream::testing

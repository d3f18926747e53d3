#pragma once

// The upstream client settings of the tests: the public roots and the test root that signs the
// fake upstream's and the loopback servers' certificates. Programs that include this link
// trevalo_ca_roots_test.

#include <cstdio>
#include <cstdlib>

#include "ca_roots/test_roots.hpp"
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

inline ClientOptions test_client_options() {
    ClientOptions options;
    options.trusted_roots = test_roots();
    return options;
}

}  // namespace trevalo::upstream::testing

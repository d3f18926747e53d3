#pragma once

#include <string_view>

namespace trevalo::ca_roots {

// The public roots plus the test root of tests/fixtures/tls, which signs the fake upstream's
// certificates: what the tests and the test build of the server trust. Only programs that link
// trevalo_ca_roots_test hold it.
std::string_view test_roots_pem();

}  // namespace trevalo::ca_roots

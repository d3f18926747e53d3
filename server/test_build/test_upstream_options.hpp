#pragma once

// The upstream client settings of the test build of the server (nimbra_trevalo_server_test) and
// of the tests: it also trusts the test root that signs the fake upstream's certificates, and its
// time limit can be shortened so that time-limit faults are provoked in seconds. Only programs
// linking trevalo_server_test_build hold this; the production binary does not.

#include <expected>
#include <string>

#include "upstream/http_client.hpp"

namespace trevalo::server {

// The variable that shortens the limit, in milliseconds; read when this is called.
inline constexpr const char* kTestUpstreamTimeoutVariable = "TREVALO_TEST_UPSTREAM_TIMEOUT_MS";

// The test roots, and the limit of kTestUpstreamTimeoutVariable when that holds a positive number
// of milliseconds, else the production limit.
std::expected<upstream::ClientOptions, std::string> test_upstream_options();

}  // namespace trevalo::server

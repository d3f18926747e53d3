#pragma once

#include <chrono>

namespace trevalo::upstream {

// The one setting in which a test program may differ from the production server, defined next to
// the root set it links (see trusted_roots.hpp): `trevalo_ca_roots` always answers the production
// limit of 300 s and reads nothing at run time; `trevalo_ca_roots_test` (tests and the test
// variant of the server) answers TREVALO_TEST_UPSTREAM_TIMEOUT_MS when that holds a positive
// number of milliseconds, so that time-limit faults can be provoked in seconds. No variable can
// change the limit of the production binary.
std::chrono::milliseconds default_total_timeout();

}  // namespace trevalo::upstream

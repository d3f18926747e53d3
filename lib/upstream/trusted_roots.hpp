#pragma once

#include <string_view>

namespace trevalo::upstream {

// The PEM bundle of root CAs that upstream servers are verified against; it replaces the system
// store entirely. Defined by one of two libraries chosen at link time: `trevalo_ca_roots` (the
// Mozilla roots of Debian's ca-certificates package) or `trevalo_ca_roots_test` (the same roots
// plus the test root). Nothing read at run time can add to it.
std::string_view trusted_roots_pem();

}  // namespace trevalo::upstream

#pragma once

#include <string_view>

namespace trevalo::ca_roots {

// The Mozilla root CAs of Debian's ca-certificates package as one PEM bundle, embedded when the
// program was built: what the production server trusts upstream (trevalo_ca_roots).
std::string_view public_roots_pem();

}  // namespace trevalo::ca_roots

/*
 * Turns a PEM bundle into client options that differ from the defaults only in their trusted
 * roots; a bundle that fails to parse yields its error instead.
 */
#include "upstream_options.hpp"

#include "ca_roots/public_roots.hpp"

namespace trevalo::server {

std::expected<upstream::ClientOptions, std::string> options_trusting(std::string_view pem) {
    auto roots = upstream::TrustedRoots::from_pem(pem);
    if (!roots) return std::unexpected(std::move(roots.error()));
    upstream::ClientOptions options;
    options.trusted_roots = std::move(*roots);
    return options;
}

std::expected<upstream::ClientOptions, std::string> production_upstream_options() {
    return options_trusting(ca_roots::public_roots_pem());
}

}  // namespace trevalo::server

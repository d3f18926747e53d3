#pragma once

// The upstream client settings of the server program: which roots it trusts and how long an
// upstream request may take. The production binary uses production_upstream_options(); the test
// build of the same main.cpp uses test_build/test_upstream_options.hpp instead.

#include <expected>
#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace trevalo::server {

// The default settings, trusting the roots of the PEM bundle `pem` alone.
std::expected<upstream::ClientOptions, std::string> options_trusting(std::string_view pem);

// The public roots and the 300 s limit; nothing read at run time can change either.
std::expected<upstream::ClientOptions, std::string> production_upstream_options();

}  // namespace trevalo::server

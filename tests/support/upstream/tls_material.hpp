#pragma once

#include <filesystem>
#include <string>

#include "support/upstream/test_server.hpp"

namespace trevalo::upstream::testing {

std::string read_file(const std::filesystem::path& path);

// The leaf of tests/fixtures/tls, issued by the test root for the provider hosts, localhost and
// 127.0.0.1.
TlsIdentity fixture_identity();
std::string fixture_root_pem();

// A fresh CA nobody trusts and a leaf it issued for localhost and 127.0.0.1.
struct IssuedChain {
    std::string root_pem;
    TlsIdentity leaf;
};
IssuedChain issue_chain();

// The file name OpenSSL looks up for this certificate in a CA directory ("{subject hash}.0").
std::string hashed_file_name(const std::string& certificate_pem);

// Whether `leaf_pem` verifies against `root_pem` alone (a check of the test material itself).
bool chain_verifies(const std::string& root_pem, const std::string& leaf_pem);

}  // namespace trevalo::upstream::testing

#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace trevalo::upstream {

namespace detail {
struct RootStore;
}

// The root CAs that upstream servers are verified against; they replace the system store
// entirely. Parsed once from a PEM bundle; copies share the parsed store, so every client made
// with one set holds it once. Which bundle a program trusts is the program's choice: the library
// has none of its own, and a client without roots cannot be made.
class TrustedRoots {
  public:
    // No roots: what a ClientOptions holds until the program sets its own.
    TrustedRoots() = default;

    // The certificates of `pem` (CRLs in it are kept too). Fails when it holds no certificate.
    static std::expected<TrustedRoots, std::string> from_pem(std::string_view pem);

    bool empty() const { return store_ == nullptr; }
    const detail::RootStore* store() const { return store_.get(); }

  private:
    explicit TrustedRoots(std::shared_ptr<const detail::RootStore> store)
        : store_(std::move(store)) {}

    std::shared_ptr<const detail::RootStore> store_;
};

}  // namespace trevalo::upstream

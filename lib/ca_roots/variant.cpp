// Compiled into both root-set libraries; TREVALO_CA_ROOTS_TEST is defined only for the test one,
// so the production library holds no code that reads the environment.
#include "upstream/variant.hpp"

#if TREVALO_CA_ROOTS_TEST
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#endif

namespace trevalo::upstream {

namespace {
constexpr std::chrono::milliseconds production_total_timeout = std::chrono::seconds(300);
}  // namespace

std::chrono::milliseconds default_total_timeout() {
#if TREVALO_CA_ROOTS_TEST
    if (const char* text = std::getenv("TREVALO_TEST_UPSTREAM_TIMEOUT_MS")) {
        const std::string_view digits(text);
        std::int64_t ms = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        if (error == std::errc() && end == digits.data() + digits.size() && ms > 0) {
            return std::chrono::milliseconds(ms);
        }
    }
#endif
    return production_total_timeout;
}

}  // namespace trevalo::upstream

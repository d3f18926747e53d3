/*
 * Loads the test roots into client options, then lets the environment replace the total timeout.
 */
#include "test_build/test_upstream_options.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ca_roots/test_roots.hpp"
#include "upstream_options.hpp"

namespace trevalo::server {

std::expected<upstream::ClientOptions, std::string> test_upstream_options() {
    auto options = options_trusting(ca_roots::test_roots_pem());
    if (!options) return options;
    if (const char* text = std::getenv(kTestUpstreamTimeoutVariable)) {
        const std::string_view digits(text);
        std::int64_t ms = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        // The whole text has to parse as a positive number: "1500" sets 1.5 s, while "0", "-5",
        // "15s" or a value beyond 64 bits leave the default limit in place without an error.
        if (error == std::errc() && end == digits.data() + digits.size() && ms > 0) {
            options->total_timeout = std::chrono::milliseconds(ms);
        }
    }
    return options;
}

}  // namespace trevalo::server

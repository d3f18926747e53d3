// The `.env` reader. Besides not crashing: every entry it returns has a well-formed name, and
// writing the entries back with the writer's quoting reads back as the same entries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/dotenv.hpp"
#include "fuzz/check.hpp"

// Parses the fuzz bytes, checks the position and reason of a refusal, then rebuilds the text from
// the returned entries as one `name=value` line each and parses that. The second parse must
// succeed and give equal entries; the first may refuse its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using trevalo::fuzz::check;
    namespace config = trevalo::config;

    // The view carries its length, so a NUL byte in the input reaches the parser instead of ending
    // the text.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const config::DotenvParse parsed = config::parse_dotenv(input);
    if (parsed.error) {
        const std::size_t lines =
            static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
        check(parsed.error->line >= 1 && parsed.error->line <= lines,
              "a refused line lies inside the file", parsed.error->reason);
        check(!parsed.error->reason.empty(), "a refusal has a reason");
    }

    // A refusal does not return early, so entries that come with one must round-trip too. With no
    // entries the text stays empty, and must parse without error.
    std::string rewritten;
    for (const auto& entry : parsed.entries) {
        check(!entry.name.empty(), "an entry has a name");
        check(entry.value.find('\0') == std::string::npos, "no value holds a NUL byte");
        const std::optional<std::string> value = config::format_dotenv_value(entry.value);
        check(value.has_value(), "every value read can be written", entry.value);
        rewritten += entry.name;
        rewritten += '=';
        rewritten += *value;
        rewritten += '\n';
    }
    const config::DotenvParse again = config::parse_dotenv(rewritten);
    check(!again.error, "written entries read back without error",
          again.error ? again.error->reason + " in " + rewritten : rewritten);
    check(again.entries == parsed.entries, "written entries read back unchanged", rewritten);
    return 0;
}

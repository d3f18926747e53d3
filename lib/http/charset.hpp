#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trevalo::http {

// Decodes `bytes` to UTF-8 from the encoding named by `label`, a charset
// label as the WHATWG Encoding Standard lists them ("utf-8", "latin1",
// "shift_jis", ...; case and surrounding blanks ignored). Without a label,
// or with one that names no known encoding, the bytes are read as UTF-8. A
// byte order mark decides over the label. Bytes that do not decode become
// U+FFFD.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);

}  // namespace trevalo::http

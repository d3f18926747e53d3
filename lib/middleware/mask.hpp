#pragma once

#include <string>
#include <string_view>

namespace trevalo::middleware {

// The display form of a secret key, measured in bytes. A key of 22 bytes or more shows its first
// 7 bytes, "..." and its last 4 bytes, so at least half of it stays hidden; a shorter non-empty
// key shows one "*" per byte (not per character); the empty text stays empty. A long key whose
// cut after its seventh byte or before its last four would split a UTF-8 character gets the
// all-"*" form instead.
std::string mask_key(std::string_view key);

}  // namespace trevalo::middleware

# Build-time script: turns one file into a C++ source that defines
#   std::string_view <NAMESPACE>::<FUNCTION>();
# returning the file's bytes exactly (final line feed included, nothing appended).
# Inputs: INPUT (the file to embed), OUTPUT (the .cpp to write), HEADER (the header that declares
# the function, as the .cpp includes it), NAMESPACE and FUNCTION.
#
# The bytes go in as a char array of '\xNN' literals rather than a raw string literal: that keeps
# every byte as it is (carriage returns, NUL, non-ASCII), needs no delimiter, and has no literal
# length limit.
foreach(var INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT ${var})
    message(FATAL_ERROR "embed_text.cmake needs INPUT, OUTPUT, HEADER, NAMESPACE and FUNCTION")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

if(size EQUAL 0)
  set(body "    return {};\n")
else()
  # 16 bytes a line, then each byte as a character literal.
  # (CMake's regular expressions have no {n} repetition.)
  string(REPEAT "[0-9a-f]" 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," lines "${lines}")
  string(REGEX REPLACE "\n$" "" lines "${lines}")
  string(REPLACE "\n" "\n        " lines "${lines}")
  set(body "    static constexpr char bytes[${size}] = {
        ${lines}
    };
    return {bytes, sizeof(bytes)};
")
endif()

# The source tree's root is this script's parent folder; name the input relative to it.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH root)
cmake_path(IS_PREFIX root "${INPUT}" NORMALIZE inside)
if(inside)
  file(RELATIVE_PATH input_name "${root}" "${INPUT}")
else()
  set(input_name "${INPUT}")
endif()
set(source "// Generated at build time by cmake/embed_text.cmake from ${input_name}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() {
${body}}

}  // namespace ${NAMESPACE}
")

include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
trevalo_write_if_changed("${OUTPUT}" "${source}")

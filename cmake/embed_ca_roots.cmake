# Build-time script: concatenates PEM files into a C++ source that defines
# std::string_view trevalo::ca_roots::<FUNCTION>(), declared by HEADER.
# Inputs: OUTPUT (the .cpp to write), PEM_LIST (a file naming one PEM file a line, read in order),
# HEADER (the header that declares the function, as the .cpp includes it) and FUNCTION.
foreach(var OUTPUT PEM_LIST HEADER FUNCTION)
  if(NOT ${var})
    message(FATAL_ERROR "embed_ca_roots.cmake needs OUTPUT, PEM_LIST, HEADER and FUNCTION")
  endif()
endforeach()
# file(STRINGS) would cut names at non-ASCII bytes, and some roots have such names.
file(READ "${PEM_LIST}" pem_list)
string(STRIP "${pem_list}" pem_list)
string(REPLACE "\n" ";" PEM_FILES "${pem_list}")

set(body "")
foreach(pem IN LISTS PEM_FILES)
  file(READ "${pem}" text)
  if(text MATCHES "\\)pem\"")
    message(FATAL_ERROR "${pem} holds the raw-string delimiter")
  endif()
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${pem} holds no certificate")
  endif()
  # One raw literal per file keeps every literal far below compiler limits.
  string(APPEND body "    R\"pem(${text}\n)pem\"\n")
endforeach()

set(source "// Generated at build time by cmake/embed_ca_roots.cmake; do not edit.
#include \"${HEADER}\"

namespace trevalo::ca_roots {

std::string_view ${FUNCTION}() {
    static constexpr char pem[] =
${body}    ;
    return {pem, sizeof(pem) - 1};
}

}  // namespace trevalo::ca_roots
")

include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
trevalo_write_if_changed("${OUTPUT}" "${source}")

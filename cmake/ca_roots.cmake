# The root CAs the upstream client trusts, embedded in the binary at build time.
# Two libraries define the same trevalo::upstream::trusted_roots_pem(); every program that links
# trevalo_upstream links exactly one of them:
#   trevalo_ca_roots       Debian's Mozilla bundle only (the production server)
#   trevalo_ca_roots_test  the same bundle plus the test root of tests/fixtures/tls (tests and the
#                          test variant of the server)
# The Mozilla files are read from the ca-certificates package itself, never from /etc/ssl/certs,
# which an administrator may change.
set(TREVALO_MOZILLA_CA_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Directory of Debian's Mozilla root certificates (ca-certificates package)")
file(GLOB TREVALO_MOZILLA_ROOTS CONFIGURE_DEPENDS ${TREVALO_MOZILLA_CA_DIR}/*.crt)
if(NOT TREVALO_MOZILLA_ROOTS)
  message(FATAL_ERROR "No root certificates in ${TREVALO_MOZILLA_CA_DIR}: install ca-certificates")
endif()
list(SORT TREVALO_MOZILLA_ROOTS)

function(trevalo_ca_roots_library name)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.pem-list)
  set(script ${PROJECT_SOURCE_DIR}/cmake/embed_ca_roots.cmake)
  # The file list goes through a file: a long ;-list does not survive a command line intact.
  string(REPLACE ";" "\n" lines "${ARGN}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n" @ONLY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DPEM_LIST=${list_file} -P ${script}
    DEPENDS ${ARGN} ${list_file} ${script} ${PROJECT_SOURCE_DIR}/cmake/write_if_changed.cmake
    COMMENT "Embedding root certificates into ${name}"
    VERBATIM)
  # The link-time seam of upstream/variant.hpp travels with the root set.
  add_library(${name} STATIC ${output} ${PROJECT_SOURCE_DIR}/lib/ca_roots/variant.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
endfunction()

trevalo_ca_roots_library(trevalo_ca_roots ${TREVALO_MOZILLA_ROOTS})
trevalo_ca_roots_library(trevalo_ca_roots_test ${TREVALO_MOZILLA_ROOTS}
  ${PROJECT_SOURCE_DIR}/tests/fixtures/tls/root_ca.pem)
target_compile_definitions(trevalo_ca_roots_test PRIVATE TREVALO_CA_ROOTS_TEST=1)

# The root CAs a program may trust upstream, embedded at build time, as two libraries with
# distinct functions (lib/ca_roots):
#   trevalo_ca_roots       public_roots_pem(): Debian's Mozilla bundle (what the server trusts)
#   trevalo_ca_roots_test  test_roots_pem(): the same bundle plus the test root of
#                          tests/fixtures/tls (tests and the test build of the server)
# The program hands the bundle it trusts to the upstream client; only programs linking
# trevalo_ca_roots_test contain the test root.
# The Mozilla files are read from the ca-certificates package itself, never from /etc/ssl/certs,
# which an administrator may change.
set(TREVALO_MOZILLA_CA_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Directory of Debian's Mozilla root certificates (ca-certificates package)")
file(GLOB TREVALO_MOZILLA_ROOTS CONFIGURE_DEPENDS ${TREVALO_MOZILLA_CA_DIR}/*.crt)
if(NOT TREVALO_MOZILLA_ROOTS)
  message(FATAL_ERROR "No root certificates in ${TREVALO_MOZILLA_CA_DIR}: install ca-certificates")
endif()
list(SORT TREVALO_MOZILLA_ROOTS)

# trevalo_ca_roots_library(<target> <function> <pem files>...)
function(trevalo_ca_roots_library name function)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.pem-list)
  set(script ${PROJECT_SOURCE_DIR}/cmake/embed_ca_roots.cmake)
  # The file list goes through a file: a long ;-list does not survive a command line intact.
  string(REPLACE ";" "\n" lines "${ARGN}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n" @ONLY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DPEM_LIST=${list_file}
            -DHEADER=ca_roots/${function}.hpp -DFUNCTION=${function}_pem -P ${script}
    DEPENDS ${ARGN} ${list_file} ${script} ${PROJECT_SOURCE_DIR}/cmake/write_if_changed.cmake
    COMMENT "Embedding root certificates into ${name}"
    VERBATIM)
  # The roots form one literal, longer than the least the standard asks compilers to support, and
  # within what g++ and clang take.
  set_source_files_properties(${output} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
  add_library(${name} STATIC ${output})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
endfunction()

trevalo_ca_roots_library(trevalo_ca_roots public_roots ${TREVALO_MOZILLA_ROOTS})
trevalo_ca_roots_library(trevalo_ca_roots_test test_roots ${TREVALO_MOZILLA_ROOTS}
  ${PROJECT_SOURCE_DIR}/tests/fixtures/tls/root_ca.pem)

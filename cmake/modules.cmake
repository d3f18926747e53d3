# One static library per folder under lib/, so a module builds and tests on its own.
# trevalo_module(<name> [DEPS <targets>...]) builds lib/<name>/*.cpp as trevalo_<name>, as one
# translation unit (trevalo_unity_build below).
function(trevalo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/${name}/*.cpp)
  if(sources)
    add_library(trevalo_${name} STATIC ${sources})
    target_include_directories(trevalo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(trevalo_${name} PUBLIC ${ARG_DEPS})
    trevalo_unity_build(trevalo_${name})
  else()
    add_library(trevalo_${name} INTERFACE)
    target_include_directories(trevalo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(trevalo_${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TREVALO_MODULES trevalo_${name})
endfunction()

# The headers nearly every test includes, directly or through the modules it tests: GoogleTest,
# nlohmann json, fmt and Boost.Asio's coroutine core. trevalo_test_pch compiles them once per build
# and every test target reuses that. Each header more makes the precompiled file larger, and every
# compile pays for reading it, so rarer headers stay out. The packages they come from go to every
# test target too, so that each compiles with the definitions the header was compiled with (a
# header compiled otherwise is not used, and -Winvalid-pch says so).
set(TREVALO_TEST_PCH_PACKAGES GTest::gmock GTest::gtest Boost::headers fmt::fmt
  nlohmann_json::nlohmann_json)
set(TREVALO_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/use_awaitable.hpp>)

# trevalo_use_test_pch(<target>): <target> compiles with the tests' precompiled header, which
# the target trevalo_test_pch owns (made on first use).
function(trevalo_use_test_pch target)
  if(NOT TARGET trevalo_test_pch)
    set(source ${PROJECT_BINARY_DIR}/trevalo_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the tests' precompiled header only.\n")
    add_library(trevalo_test_pch OBJECT ${source})
    target_link_libraries(trevalo_test_pch PRIVATE ${TREVALO_TEST_PCH_PACKAGES})
    target_precompile_headers(trevalo_test_pch PRIVATE ${TREVALO_TEST_PCH_HEADERS})
  endif()
  target_link_libraries(${target} PRIVATE ${TREVALO_TEST_PCH_PACKAGES})
  target_precompile_headers(${target} REUSE_FROM trevalo_test_pch)
endfunction()

# trevalo_unity_build(<target>): <target> compiles as one translation unit, unless TREVALO_UNITY is
# off. Test programs and their tools share fixtures and instantiate the same templates and
# coroutines in every file, and a module's files share most of their headers: compiled together,
# they cost a fraction of compiling them file by file. Each file's anonymous namespace is then the
# target's, so its names must differ across the target's files.
function(trevalo_unity_build target)
  if(NOT TREVALO_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes those names for a header's and warns at every template that uses them, wrongly
    # here.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# trevalo_test(<name> [DEPS <targets>...]) builds tests/<kind>/<name>/*.cpp into one
# GoogleTest executable and registers it with CTest.
function(trevalo_test kind name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${kind}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${kind}_${name})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  trevalo_use_test_pch(${target})
  trevalo_unity_build(${target})
  target_compile_definitions(${target} PRIVATE
    TREVALO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME ${target} COMMAND ${target})
  # `ctest -L <kind>` runs one kind; the <kind>_tests targets of tests/CMakeLists.txt build it.
  set_tests_properties(${target} PROPERTIES LABELS ${kind})
  set_property(GLOBAL APPEND PROPERTY TREVALO_TESTS_${kind} ${target})
endfunction()

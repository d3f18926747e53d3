# One static library per folder under lib/, so a module builds and tests on its own.
# trevalo_module(<name> [DEPS <targets>...]) builds lib/<name>/*.cpp as trevalo_<name>.
function(trevalo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/${name}/*.cpp)
  if(sources)
    add_library(trevalo_${name} STATIC ${sources})
    target_include_directories(trevalo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(trevalo_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(trevalo_${name} INTERFACE)
    target_include_directories(trevalo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(trevalo_${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TREVALO_MODULES trevalo_${name})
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
  target_compile_definitions(${target} PRIVATE
    TREVALO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME ${target} COMMAND ${target})
  # `ctest -L <kind>` runs one kind; the <kind>_tests targets of tests/CMakeLists.txt build it.
  set_tests_properties(${target} PROPERTIES LABELS ${kind})
  set_property(GLOBAL APPEND PROPERTY TREVALO_TESTS_${kind} ${target})
endfunction()

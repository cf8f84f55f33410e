# One static library per source folder, one test binary per test folder.

set(QUIMBLY_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <optional> <expected>)

# quimbly_subsystem(<folder> DEPS <targets...>) builds src/<folder>/*.cpp into quimbly_<folder>.
function(quimbly_subsystem folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  set(target quimbly_${folder})
  string(REPLACE "/" "_" target ${target})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${target} PRIVATE ${QUIMBLY_PCH_HEADERS})
endfunction()

# quimbly_tests(<folder> DEPS <targets...>) builds tests/<folder>/*_test.cpp into one GoogleTest binary.
function(quimbly_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  string(REPLACE "/" "_" target ${target})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quimbly_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE ${QUIMBLY_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QUIMBLY_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# quimbly_bench(<name> DEPS <targets...>) builds bench/<name>.cpp (or bench/<name>/*.cpp).
function(quimbly_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/bench/${name})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${name}/*.cpp)
  else()
    set(sources ${CMAKE_SOURCE_DIR}/bench/${name}.cpp)
  endif()
  add_executable(bench_${name} ${sources})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# One static library per source folder, one test binary per test folder.
#
# Each folder of src/ that holds a module.cmake is a module: `quimbly_module(<folder> USES <folders...>
# LIBS <targets...>)` builds the folder's own *.cpp (not its subfolders', which are modules of their
# own) into quimbly_<folder> (slashes become underscores). USES names the modules it may include and
# link, which must be declared before it: the order of QUIMBLY_MODULES is the build order, and a use of
# a later module is a configuration error, so the layers cannot loop. tests/layers checks that every
# #include keeps to these declarations.
#
# A module's files, like a test folder's, are compiled in batches of up to QUIMBLY_UNITY_BATCH joined
# into one translation unit (CMake's unity build): the headers each file includes beyond the shared
# precompiled one, and the templates they instantiate, are compiled once per batch instead of once per
# file, which takes about a quarter off compiling the program. Joined files must not define two things
# of one name in their unnamed namespaces. A module given APART (`quimbly_module(<folder> APART ...)`)
# is compiled file by file: the X11 backends, whose headers' macros (Status, None, Bool) break the code
# of the files joined after them.
set(QUIMBLY_UNITY_BATCH 8)

# The modules keep the build type's optimisation, with line tables only (-g1) for debug information: a
# backtrace (a crash's, a sanitizer's) still has its files and lines, and the full variable and type
# information that -g writes for every template instance costs about a quarter of compiling them, and
# more in linking each test binary.
set(QUIMBLY_MODULE_OPTIONS -g1)

# One precompiled header, built once and reused by every target (with the modules' options, which a
# precompiled header must share with what uses it).
set(QUIMBLY_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <optional> <expected>
    <filesystem> <functional> <map> <memory> <mutex>)
add_library(quimbly_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_compile_options(quimbly_pch PRIVATE ${QUIMBLY_MODULE_OPTIONS})
target_link_libraries(quimbly_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(quimbly_pch PRIVATE ${QUIMBLY_PCH_HEADERS})

set_property(GLOBAL PROPERTY QUIMBLY_DECLARED "")

function(quimbly_target_name folder out)
  string(REPLACE "/" "_" name "quimbly_${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(quimbly_module folder)
  cmake_parse_arguments(ARG "APART" "" "USES;LIBS" ${ARGN})
  get_property(declared GLOBAL PROPERTY QUIMBLY_DECLARED)
  set(deps "")
  foreach(use ${ARG_USES})
    if(NOT use IN_LIST declared)
      message(FATAL_ERROR "module ${folder} uses ${use}, which is not declared before it")
    endif()
    quimbly_target_name(${use} dep)
    list(APPEND deps ${dep})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  quimbly_target_name(${folder} target)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS})
    target_compile_options(${target} PRIVATE ${QUIMBLY_MODULE_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM quimbly_pch)
    if(NOT ARG_APART)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUIMBLY_UNITY_BATCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${deps} ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUIMBLY_DECLARED ${folder})
endfunction()

# The tests' own files are built for the speed of building them: they are two thirds of what a clean
# build compiles, and what they exercise is the modules, which keep the program's own build. Line tables
# (-g1) still give a failing test's backtrace its files and lines; -O1 halves the time of the code
# generation that -O2 -g spends on them. They share a precompiled header of their own, which adds
# GoogleTest and GoogleMock to the shared one.
set(QUIMBLY_TEST_OPTIONS -O1 -g1)
set(QUIMBLY_TEST_PCH_HEADERS ${QUIMBLY_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# quimbly_test_build(<target>) gives a target built from test files the tests' options and precompiled
# header (quimbly_test_pch, made by tests/CMakeLists.txt).
function(quimbly_test_build target)
  target_compile_options(${target} PRIVATE ${QUIMBLY_TEST_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM quimbly_test_pch)
endfunction()

# quimbly_tests(<folder> USES <modules...> [TIMEOUT <seconds>] [APART]) builds tests/<folder>/*_test.cpp
# into one GoogleTest binary linked with the named modules (its own, and the stand-ins or backends it
# drives). Each test fails after TIMEOUT seconds (60 unless given).
#
# The test files of a folder are compiled in batches of up to QUIMBLY_UNITY_BATCH, each batch as one
# translation unit: the headers, the test framework's templates and the helpers they share are compiled
# once per batch instead of once per file, which takes about a third off what compiling the tests
# costs. APART compiles a folder's files one by one, for folders whose files cannot share a unit: X11
# headers, whose macros (Status, None, Bool) break the code of the files after them.
function(quimbly_tests folder)
  cmake_parse_arguments(ARG "APART" "TIMEOUT" "USES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(deps "")
  foreach(use ${ARG_USES})
    quimbly_target_name(${use} dep)
    list(APPEND deps ${dep})
  endforeach()
  string(REPLACE "/" "_" target "${folder}_tests")
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${deps} ${ARG_LIBS} quimbly_testing GTest::gtest GTest::gmock GTest::gtest_main)
  quimbly_test_build(${target})
  if(NOT ARG_APART)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUIMBLY_UNITY_BATCH})
  endif()
  # A table of cases run as one test each names its cases itself (Suite.Test/CaseName): no value dump.
  # Listing the tests of a sanitizer build on a loaded machine can take longer than the default 5 s.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QUIMBLY_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "QUIMBLY_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}"
               TIMEOUT ${ARG_TIMEOUT})
endfunction()

# quimbly_bench(<name> USES <modules...>) builds bench/<name>.cpp (or bench/<name>/*.cpp) as bench_<name>,
# only when asked for: the target `benchmarks` (bench/CMakeLists.txt) builds them all; the default build,
# and so the tests, leaves them out.
function(quimbly_bench name)
  cmake_parse_arguments(ARG "" "" "USES" ${ARGN})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/bench/${name})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${name}/*.cpp)
  else()
    set(sources ${CMAKE_SOURCE_DIR}/bench/${name}.cpp)
  endif()
  set(deps "")
  foreach(use ${ARG_USES})
    quimbly_target_name(${use} dep)
    list(APPEND deps ${dep})
  endforeach()
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${sources})
  add_dependencies(benchmarks bench_${name})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${deps} benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(bench_${name} PRIVATE ${QUIMBLY_MODULE_OPTIONS})
  target_precompile_headers(bench_${name} REUSE_FROM quimbly_pch)
endfunction()

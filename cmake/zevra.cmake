# Helpers shared by every directory of the tree.
#
#   zevra_component(SOURCES a.cpp b.cpp DEPS base_errors ... LIBS OpenSSL::Crypto
#                   TESTS a_test.cpp TEST_DEPS ... TEST_LIBS ...)
#     Makes the static library of the calling directory. Its name follows the
#     directory: internal/broker/proto -> broker_proto. DEPS are other
#     components, LIBS outside libraries. TESTS make one GoogleTest program,
#     <name>_test, registered with CTest.
#
#   zevra_program(NAME zevra-api SOURCES main.cpp DEPS api ...)
#   zevra_bench(NAME format SOURCES format_bench.cpp DEPS base_format)
#   zevra_fuzz(NAME json SOURCES json_fuzz.cpp DEPS base_json)

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig QUIET)

set(ZEVRA_WARNINGS -Wall -Wextra -Wpedantic -Werror)

set(ZEVRA_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(ZEVRA_SANITIZE)
  add_compile_options(-fsanitize=${ZEVRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEVRA_SANITIZE})
endif()

function(zevra_component_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/internal ${dir})
  string(REPLACE "/" "_" name ${rel})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(zevra_target_setup target)
  target_compile_options(${target} PRIVATE ${ZEVRA_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Drops the files of a list that do not exist (yet), with a warning, so that a
# directory being written does not stop the whole tree from configuring.
function(zevra_existing out)
  set(kept "")
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f})
      set(path ${f})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(EXISTS ${path} OR f MATCHES "^\\$<" OR f MATCHES "^${CMAKE_BINARY_DIR}")
      list(APPEND kept ${f})
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: ${f} does not exist; left out")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# One precompiled header shared by every unit-test program: GoogleTest and the
# standard headers nearly every test includes. It saves most of the time a
# test file takes to compile.
option(ZEVRA_PCH "Share a precompiled header between the test programs" OFF)
if(ZEVRA_PCH AND ZEVRA_TESTS)
  set(ZEVRA_PCH_SOURCE ${CMAKE_BINARY_DIR}/zevra_test_pch.cpp)
  file(WRITE ${ZEVRA_PCH_SOURCE} "// The translation unit that builds the tests' precompiled header.\n")
  add_library(zevra_test_pch OBJECT ${ZEVRA_PCH_SOURCE})
  target_compile_options(zevra_test_pch PRIVATE ${ZEVRA_WARNINGS})
  target_link_libraries(zevra_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(zevra_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
    <utility> <vector>)
endif()

function(zevra_use_test_pch target)
  if(TARGET zevra_test_pch)
    target_precompile_headers(${target} REUSE_FROM zevra_test_pch)
  endif()
endfunction()

function(zevra_component)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS;TESTS;TEST_DEPS;TEST_LIBS;TEST_ENV" ${ARGN})
  zevra_existing(Z_SOURCES ${Z_SOURCES})
  zevra_existing(Z_TESTS ${Z_TESTS})
  if(Z_NAME)
    set(name ${Z_NAME})
  else()
    zevra_component_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(Z_SOURCES)
    add_library(${name} STATIC ${Z_SOURCES})
    zevra_target_setup(${name})
    target_link_libraries(${name} PUBLIC ${Z_DEPS} ${Z_LIBS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Z_DEPS} ${Z_LIBS} Threads::Threads)
  endif()
  if(Z_TESTS AND ZEVRA_TESTS)
    add_executable(${name}_test ${Z_TESTS})
    zevra_target_setup(${name}_test)
    zevra_use_test_pch(${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${Z_TEST_DEPS} ${Z_TEST_LIBS}
      GTest::gmock GTest::gtest GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "ZEVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZEVRA_BINARY_DIR=${CMAKE_BINARY_DIR};${Z_TEST_ENV}"
      TIMEOUT 600)
  endif()
endfunction()

function(zevra_program)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(${Z_NAME})
  target_link_libraries(${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS})
  set_target_properties(${Z_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# End-to-end tests in tests/: a GoogleTest program that starts real programs.
function(zevra_e2e_test)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS;NEEDS" ${ARGN})
  if(NOT ZEVRA_TESTS)
    return()
  endif()
  add_executable(e2e_${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(e2e_${Z_NAME})
  zevra_use_test_pch(e2e_${Z_NAME})
  target_link_libraries(e2e_${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(Z_NEEDS)
    add_dependencies(e2e_${Z_NAME} ${Z_NEEDS})
  endif()
  add_test(NAME e2e_${Z_NAME} COMMAND e2e_${Z_NAME})
  set_tests_properties(e2e_${Z_NAME} PROPERTIES
    ENVIRONMENT "ZEVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZEVRA_BINARY_DIR=${CMAKE_BINARY_DIR};ZEVRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    TIMEOUT 600)
endfunction()

function(zevra_bench)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(bench_${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(bench_${Z_NAME})
  target_link_libraries(bench_${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(bench_${Z_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

function(zevra_fuzz)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(fuzz_${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(fuzz_${Z_NAME})
  target_compile_options(fuzz_${Z_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS} -fsanitize=fuzzer)
  set_target_properties(fuzz_${Z_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

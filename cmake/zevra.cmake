# Helpers shared by every directory of the tree.
#
#   zevra_component(SOURCES a.cpp b.cpp DEPS base_errors ... LIBS OpenSSL::Crypto
#                   TESTS a_test.cpp TEST_DEPS ... TEST_LIBS ...)
#     Makes the static library of the calling directory. Its name follows the
#     directory: internal/broker/proto -> broker_proto. DEPS are other
#     components, LIBS outside libraries. TESTS make one GoogleTest program,
#     <name>_test, whose cases are each a CTest test named <name>.Suite.Case
#     (so `ctest -R Format.Quote` runs one case, `ctest -L <name>` the program).
#
#   A file listed in SOURCES or TESTS that does not exist stops the configure
#   step.
#
#   zevra_program(NAME zevra-api SOURCES main.cpp DEPS api ... [GROUP zevra-daemons]
#                 [DEFINES NAME=value ...])
#     Makes the program bin/<NAME>. With GROUP, the programs of one group are
#     linked together into one file, multicall/<GROUP>, and each bin/<NAME>
#     is a hard link of it that runs that program's main (see
#     internal/multicall): the processes of a group then share one copy of
#     the code they have in common. zevra_program_groups() links the groups
#     once every directory has named its programs.
#   zevra_bench(NAME format SOURCES format_bench.cpp DEPS base_format)
#   zevra_fuzz(NAME json SOURCES json_fuzz.cpp DEPS base_json)

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig QUIET)

set(ZEVRA_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# Every function and object in a section of its own, so that the linker
# leaves out of a program what it never reaches (--gc-sections in
# zevra_program): a program's own code is most of the memory it takes,
# and each of the fourteen carries a private copy of the code it links.
add_compile_options(-ffunction-sections -fdata-sections)

set(ZEVRA_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(ZEVRA_SANITIZE)
  add_compile_options(-fsanitize=${ZEVRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEVRA_SANITIZE})
  # g++ warns that ThreadSanitizer does not model the fences inside Boost.Asio;
  # under -Werror that would stop the build at a header that is not ours.
  if(ZEVRA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# The fuzz preset puts libFuzzer's coverage on every compile, so that the
# components a target links steer it as much as the target's own code does;
# only the fuzz programs link libFuzzer itself (zevra_fuzz).
if(ZEVRA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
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

# Stops the configure step at a listed file that does not exist: a typo or a
# file left out of a commit shows here, not as a component quietly built
# without it. Generated files (in the build tree or generator expressions)
# are taken as they are.
function(zevra_require_files)
  set(missing "")
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f})
      set(path ${f})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(NOT EXISTS ${path} AND NOT f MATCHES "^\\$<" AND NOT f MATCHES "^${CMAKE_BINARY_DIR}")
      list(APPEND missing ${f})
    endif()
  endforeach()
  if(missing)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "${dir}/CMakeLists.txt lists files that do not exist: ${missing}")
  endif()
endfunction()

# Every GoogleTest case of a test program becomes a CTest test of its own,
# <prefix>.Suite.Case, labelled with the program's name. A case gets
# ZEVRA_TEST_TIMEOUT seconds; the listing of the cases after the link gets
# a generous while of its own, since it runs while the rest of the tree
# builds. The environment goes through a file read after the cases are
# known, because gtest_discover_tests would split its semicolons.
include(GoogleTest)
set(ZEVRA_TEST_TIMEOUT 120 CACHE STRING "Seconds one test case may take")

# A test program whose cases share something outside the process (a
# program found by name, say) sets the target property ZEVRA_RESOURCE_LOCK
# to a lock name, and ZEVRA_RESOURCE_LOCK_CASES to a pattern of the case
# names that need it (all of them when unset): ctest then never runs two
# cases holding one lock at the same time.
function(zevra_discover_tests target prefix)
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}."
    TEST_LIST ${target}_CASES
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ZEVRA_TEST_TIMEOUT} LABELS ${prefix})
  set(env "ZEVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "ZEVRA_BINARY_DIR=${CMAKE_BINARY_DIR}" ${ARGN})
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake)
  file(GENERATE OUTPUT ${props} CONTENT
"if(${target}_CASES)
  set_tests_properties(\${${target}_CASES} PROPERTIES ENVIRONMENT [==[${env}]==])
  set(_lock [==[$<TARGET_PROPERTY:${target},ZEVRA_RESOURCE_LOCK>]==])
  set(_match [==[$<TARGET_PROPERTY:${target},ZEVRA_RESOURCE_LOCK_CASES>]==])
  if(_lock)
    foreach(_case IN LISTS ${target}_CASES)
      if(NOT _match OR _case MATCHES \"\${_match}\")
        set_tests_properties(\${_case} PROPERTIES RESOURCE_LOCK \${_lock})
      endif()
    endforeach()
  endif()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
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
  zevra_require_files(${Z_SOURCES} ${Z_TESTS})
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
    zevra_discover_tests(${name}_test ${name} ${Z_TEST_ENV})
  endif()
endfunction()

function(zevra_program)
  cmake_parse_arguments(Z "" "NAME;GROUP" "SOURCES;DEPS;LIBS;DEFINES" ${ARGN})
  zevra_require_files(${Z_SOURCES})
  if(Z_GROUP)
    # The program's own objects, its main renamed to the entry the group's
    # file calls for this name.
    string(MAKE_C_IDENTIFIER "zevra_main_${Z_NAME}" entry)
    add_library(${Z_NAME}_main OBJECT ${Z_SOURCES})
    zevra_target_setup(${Z_NAME}_main)
    target_compile_definitions(${Z_NAME}_main PRIVATE main=${entry} ${Z_DEFINES})
    target_link_libraries(${Z_NAME}_main PUBLIC ${Z_DEPS} ${Z_LIBS})
    set_property(GLOBAL APPEND PROPERTY ZEVRA_PROGRAM_GROUPS ${Z_GROUP})
    set_property(GLOBAL APPEND PROPERTY ZEVRA_PROGRAM_GROUP_${Z_GROUP} ${Z_NAME})
    return()
  endif()
  add_executable(${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(${Z_NAME})
  target_compile_definitions(${Z_NAME} PRIVATE ${Z_DEFINES})
  target_link_libraries(${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS})
  zevra_program_link_options(${Z_NAME})
  set_target_properties(${Z_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(zevra_program_link_options target)
  # --as-needed: a library none of the objects taken in calls is not loaded
  # (OpenSSL in a program that links base/http but not base/tls).
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
endfunction()

# Links each group of programs into its file, with a main that runs the
# program a process was started as, and makes bin/<name> of every program
# a hard link of that file. A target of each program's name builds it, so
# that what needs a program names it as before.
function(zevra_program_groups)
  get_property(groups GLOBAL PROPERTY ZEVRA_PROGRAM_GROUPS)
  if(NOT groups)
    return()
  endif()
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    get_property(members GLOBAL PROPERTY ZEVRA_PROGRAM_GROUP_${group})
    set(decls "")
    set(table "")
    foreach(m IN LISTS members)
      string(MAKE_C_IDENTIFIER "zevra_main_${m}" entry)
      string(APPEND decls "int ${entry}(int argc, char** argv);\n")
      string(APPEND table "    {\"${m}\", ${entry}},\n")
    endforeach()
    set(src ${CMAKE_BINARY_DIR}/multicall/${group}_main.cpp)
    file(CONFIGURE OUTPUT ${src} @ONLY CONTENT
"// ${group}: the programs of this file, each run under its own name.
#include \"internal/multicall/multicall.h\"

${decls}
namespace {
const zevra::multicall::Program kPrograms[] = {
${table}};
}  // namespace

int main(int argc, char** argv) { return zevra::multicall::Run(kPrograms, argc, argv); }
")
    add_executable(${group} ${src})
    zevra_target_setup(${group})
    target_link_libraries(${group} PRIVATE multicall)
    foreach(m IN LISTS members)
      target_link_libraries(${group} PRIVATE ${m}_main)
    endforeach()
    zevra_program_link_options(${group})
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/multicall)
    foreach(m IN LISTS members)
      set(link ${CMAKE_BINARY_DIR}/bin/${m})
      add_custom_command(OUTPUT ${link}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
        COMMAND ln -f $<TARGET_FILE:${group}> ${link}
        DEPENDS ${group}
        COMMENT "Linking ${m} to ${group}"
        VERBATIM)
      add_custom_target(${m} ALL DEPENDS ${link})
    endforeach()
  endforeach()
endfunction()

# End-to-end tests in tests/: a GoogleTest program that starts real programs.
function(zevra_e2e_test)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS;NEEDS" ${ARGN})
  if(NOT ZEVRA_TESTS)
    return()
  endif()
  zevra_require_files(${Z_SOURCES})
  add_executable(e2e_${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(e2e_${Z_NAME})
  zevra_use_test_pch(e2e_${Z_NAME})
  target_link_libraries(e2e_${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(Z_NEEDS)
    add_dependencies(e2e_${Z_NAME} ${Z_NEEDS})
  endif()
  zevra_discover_tests(e2e_${Z_NAME} e2e_${Z_NAME} "ZEVRA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

function(zevra_bench)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  zevra_require_files(${Z_SOURCES})
  add_executable(bench_${Z_NAME} ${Z_SOURCES})
  zevra_target_setup(bench_${Z_NAME})
  target_link_libraries(bench_${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(bench_${Z_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A fuzz target is built twice over: with libFuzzer by the fuzz preset, and,
# in every build with tests, under a plain main that replays the target's seed
# corpus (fuzz/<name>/corpus) as the CTest test fuzz_corpus.<name>.
# The targets read their input through clang's header-only FuzzedDataProvider;
# under g++ that one header is copied alone into the build tree, since clang's
# include directory as a whole would shadow g++'s own headers.
find_file(ZEVRA_FUZZED_DATA_PROVIDER fuzzer/FuzzedDataProvider.h
  PATHS /usr/lib/clang /usr/lib/llvm-14/lib/clang
  PATH_SUFFIXES 14/include 14.0.6/include include
  DOC "clang's fuzzer/FuzzedDataProvider.h, for the corpus replay under g++")
if(ZEVRA_FUZZED_DATA_PROVIDER)
  set(ZEVRA_FUZZED_DATA_PROVIDER_DIR ${CMAKE_BINARY_DIR}/fuzz-include)
  configure_file(${ZEVRA_FUZZED_DATA_PROVIDER} ${ZEVRA_FUZZED_DATA_PROVIDER_DIR}/fuzzer/FuzzedDataProvider.h COPYONLY)
endif()

function(zevra_fuzz)
  cmake_parse_arguments(Z "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  zevra_require_files(${Z_SOURCES})
  if(ZEVRA_FUZZ)
    add_executable(fuzz_${Z_NAME} ${Z_SOURCES})
    zevra_target_setup(fuzz_${Z_NAME})
    target_link_libraries(fuzz_${Z_NAME} PRIVATE ${Z_DEPS} ${Z_LIBS})
    target_link_options(fuzz_${Z_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${Z_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endif()
  if(ZEVRA_TESTS AND NOT ZEVRA_FUZZED_DATA_PROVIDER_DIR)
    message(STATUS "fuzz_corpus.${Z_NAME} left out: clang's fuzzer/FuzzedDataProvider.h is missing")
  elseif(ZEVRA_TESTS)
    zevra_require_files(corpus)
    set(target fuzz_${Z_NAME}_replay)
    add_executable(${target} ${Z_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    zevra_target_setup(${target})
    target_include_directories(${target} SYSTEM PRIVATE ${ZEVRA_FUZZED_DATA_PROVIDER_DIR})
    target_link_libraries(${target} PRIVATE ${Z_DEPS} ${Z_LIBS})
    add_test(NAME fuzz_corpus.${Z_NAME} COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_corpus.${Z_NAME} PROPERTIES TIMEOUT ${ZEVRA_TEST_TIMEOUT} LABELS fuzz_corpus)
  endif()
endfunction()

# Helpers shared by every target of the tree. One naming scheme:
#   library        zel-<name>              alias zel::<name with _ for ->
#   test library   zel-<name>              alias zel::<name with _ for -> (tests only)
#   tests          zel-<name>[-<part>]-tests
#   fuzz target    fuzz-<area>[-<what>], its seed replay test fuzz-<area>[-<what>]-seeds
#   benchmark      bench-<area>
# <name> is the folder's name after "zel-", in lower case with dashes.

# Warnings on our own code only; CI's build (the asan preset) makes them
# errors, so a new one cannot land unseen.
option(ZEL_WERROR "Treat warnings on our own code as errors" OFF)
function(zel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
    # g++ 12 misreads the allocation of Asio coroutine frames.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    $<$<BOOL:${ZEL_WERROR}>:-Werror>)
endfunction()

# The alias of zel-<name>: zel::<name> with dashes as underscores.
function(zel_alias_name name out)
  string(REPLACE "-" "_" alias ${name})
  set(${out} zel::${alias} PARENT_SCOPE)
endfunction()

# zel_library(NAME agent-net SOURCES ... DEPS ... PRIVATE_DEPS ...): the library
# zel-<NAME>, alias zel::<NAME>, with include/ public and src/ private.
function(zel_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target zel-${ARG_NAME})
  zel_alias_name(${ARG_NAME} alias)
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(${alias} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zel_warnings(${target})
endfunction()

# zel_test_library(NAME test-support SOURCES ... DEPS ...): code only tests and
# benchmarks use (servers of the tests' own, peers), headers beside the
# sources. The caller adds it only to builds with tests or benchmarks.
function(zel_test_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target zel-${ARG_NAME})
  zel_alias_name(${ARG_NAME} alias)
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(${alias} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  zel_warnings(${target})
endfunction()

# zel_test(NAME zel-base-tests SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]
#   [SLOW_TESTS filter SLOW_TIMEOUT s]): one GoogleTest executable registered
# with CTest. TIMEOUT replaces the run's default limit for its tests;
# SLOW_TESTS (a gtest filter) names those whose own waits need SLOW_TIMEOUT.
function(zel_test)
  if(NOT ZEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;SLOW_TESTS;SLOW_TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  zel_warnings(${ARG_NAME})
  set(properties)
  if(ARG_LABELS)
    # End-to-end tests start real peers (browsers, servers): one at a time.
    list(APPEND properties LABELS "${ARG_LABELS}" RUN_SERIAL TRUE)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  # A table's cases are named by its name generator; the printed parameter
  # (raw bytes and addresses for a struct) stays out of the test's name.
  set(discover DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  set(with)
  if(properties)
    set(with PROPERTIES ${properties})
  endif()
  if(ARG_SLOW_TESTS)
    gtest_discover_tests(${ARG_NAME} ${discover} TEST_FILTER "-${ARG_SLOW_TESTS}" ${with})
    # The slow ones' TIMEOUT comes last, so it is the one they keep.
    gtest_discover_tests(${ARG_NAME} ${discover} TEST_FILTER "${ARG_SLOW_TESTS}"
      PROPERTIES ${properties} TIMEOUT ${ARG_SLOW_TIMEOUT})
  else()
    gtest_discover_tests(${ARG_NAME} ${discover} ${with})
  endif()
endfunction()

# zel_fuzz(NAME json SOURCES ... DEPS ... [CORPUS dir...]): the fuzz target
# fuzz-<NAME>. In the fuzz build (ZEL_BUILD_FUZZ, clang) a libFuzzer program;
# elsewhere (ZEL_FUZZ_REPLAY) a program that replays the seed inputs under
# the CORPUS folders (default corpus/; relative to the target's
# CMakeLists.txt), registered with CTest as fuzz-<NAME>-seeds.
function(zel_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;CORPUS" ${ARGN})
  set(target fuzz-${ARG_NAME})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS corpus)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ZEL_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_link_libraries(${target} PRIVATE zel::fuzz_replay)
    list(TRANSFORM ARG_CORPUS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    add_test(NAME ${target}-seeds COMMAND ${target} ${ARG_CORPUS})
    set_tests_properties(${target}-seeds PROPERTIES LABELS fuzz)
  endif()
endfunction()

# zel_bench(NAME json SOURCES ... DEPS ...): the Google Benchmark program
# bench-<NAME> (release build).
function(zel_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target bench-${ARG_NAME})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS}
    benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench/support)
endfunction()

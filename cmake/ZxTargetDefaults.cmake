# Compiler settings shared by every target of our own: warnings are errors,
# and the sanitizer build instruments everything.
set(ZX_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wformat=2 -Wimplicit-fallthrough)
# GCC 12's flow-based warnings fire inside the standard library's own headers
# at -O2 and above (std::string, std::vector::insert, std::streambuf), where
# our code cannot mend them; they stay off so that the optimised build keeps
# warnings as errors. The sanitizer build checks bounds and initialisation
# for real.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZX_WARNING_FLAGS -Wno-maybe-uninitialized -Wno-array-bounds -Wno-restrict
    -Wno-stringop-overflow -Wno-stringop-overread)
endif()

if(ZX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # GCC warns that the sanitizer does not model std::atomic_thread_fence,
  # which the network library's handler invocation uses (fenced blocks
  # around each completion handler). Those handlers are handed over through
  # the library's mutex-protected queues, which the sanitizer does see; an
  # unmodelled fence can only make it report a race that is not there, never
  # hide one, so the warning is off rather than an error in this tree.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ZX_WARNING_FLAGS -Wno-tsan)
  endif()
elseif(ZX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # A sanitizer tree built with clang carries the fuzz targets too
  # (./test.sh): everything in it gets the fuzzer's coverage
  # instrumentation, and only the fuzz targets link the fuzzer's main
  # (fuzz/CMakeLists.txt). Targets that clear their options (the module
  # ipmi_sim loads) stay uninstrumented. The standard library's own functions
  # get no coverage counters (fuzz/coverage_ignorelist.txt).
  if(ZX_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link
      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
  endif()
endif()

# The linker, for -fuse-ld= (empty: the compiler's own). The sanitizer trees
# of ./test.sh link with lld, several times faster than the default on
# their large programs; the Release tree keeps the default a user gets.
set(ZX_LINKER "" CACHE STRING "Linker to use (-fuse-ld=: lld, gold; empty for the default)")
if(ZX_LINKER)
  add_link_options(-fuse-ld=${ZX_LINKER})
endif()

# Precompiled headers: each target of three or more C++ sources compiles
# the standard library headers most of our files include once, and its
# files load them instead of parsing them again (the tests' targets add
# gtest and gmock). A tenth or more off a clang build at -O0; the sanitizer
# tree of ./test.sh turns it on. Off by default: the Release tree and the
# compile database clang-tidy reads see every file exactly as written, so a
# missing include still fails there.
option(ZX_PRECOMPILED_HEADERS "Precompile the common standard headers of each target" OFF)
set(ZX_PRECOMPILED_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string> <string_view>
  <system_error> <thread> <utility> <vector>)

# Targets whose files are written for it (tools/zxsim) compile as a few
# unity sources: a fifth of the processor time of their separate files.
# scripts/clang-tidy.sh turns it off, so that its compile database names
# every file.
option(ZX_UNITY_BUILD "Compile the targets written for it as unity sources" ON)

# zx_target_defaults(TARGET [PRECOMPILE header...]): PRECOMPILE adds headers
# to the target's precompiled ones.
function(zx_target_defaults target)
  cmake_parse_arguments(ARG "" "" "PRECOMPILE" ${ARGN})
  target_compile_options(${target} PRIVATE ${ZX_WARNING_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  # A shared library or module of ours calls its own functions directly:
  # without -Bsymbolic-functions every such call and function address goes
  # through the dynamic symbol table, so that the loader looks each one up
  # (the compat library alone had 550 of them). Nothing of ours is meant to
  # be replaced from outside; data (vtables, type information, statics of
  # inline functions) stays shared across the libraries as before.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    target_link_options(${target} PRIVATE LINKER:-Bsymbolic-functions)
  endif()
  if(ZX_PRECOMPILED_HEADERS)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources source_count)
    if(source_count GREATER_EQUAL 3)
      set(headers ${ZX_PRECOMPILED_STD_HEADERS} ${ARG_PRECOMPILE})
      # For C++ sources only; $<ANGLE-R> keeps the header's closing bracket
      # from ending the expression.
      list(TRANSFORM headers REPLACE "^<(.*)>$" "$<$<COMPILE_LANGUAGE:CXX>:<\\1$<ANGLE-R>>")
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endif()
endfunction()

# zx_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
# Every test links the test support library and its main
# (tests/support/test_main.cpp), which gives each test process a state root
# and a HOME of its own under build/test-state/ and refuses the default root.
function(zx_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zx_target_defaults(${name} PRECOMPILE <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zxtest_support zxtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # Tests find the source and build trees through these two definitions.
  target_compile_definitions(${name} PRIVATE
    ZX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# zx_test_environment(TEST...): the state a test driven by a script (not a
# gtest program) gets: a HOME in the build tree and the default root
# refused, so that every program it starts must be given a root.
# ZXWMI_ROOT of the caller's environment is dropped: a script that forgets
# its --root fails instead of using the root of whoever runs the tests.
function(zx_test_environment)
  foreach(test ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "HOME=${PROJECT_BINARY_DIR}/test-state/home-${test}" "ZXWMI_REQUIRE_ROOT=1")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "ZXWMI_ROOT=unset:")
  endforeach()
endfunction()


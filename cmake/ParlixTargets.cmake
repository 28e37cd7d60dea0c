# Project-wide compile settings and the three target helpers every folder uses.

add_library(parlix_warnings INTERFACE)
target_compile_options(parlix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  # GCC 12 reports false -Wrestrict overlaps for plain std::string concatenation at -O2/-O3.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  # In a unity build every source is an included file, where GCC takes a type with a base in an
  # anonymous namespace (a test fixture, a fake) for one that a header shares between files.
  $<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>
  $<$<BOOL:${PARLIX_WERROR}>:-Werror>)

# Under sanitizers GCC 12 reports false maybe-uninitialized, array-bounds and stringop
# warnings in library headers (its range analysis sees the instrumentation).
if(NOT PARLIX_SANITIZE STREQUAL "")
  add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread)
endif()
if(PARLIX_SANITIZE STREQUAL "address")
  # GCC's "undefined" leaves out float-cast-overflow (a float beyond an integer's range converted
  # to it); every report is fatal, so a test that reaches one fails.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(PARLIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PARLIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PARLIX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# parlix_library(<target> SOURCES <files...> [PUBLIC <libs...>] [PRIVATE <libs...>])
# A static library whose headers are included from the project root.
function(parlix_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE parlix_warnings ${ARG_PRIVATE})
endfunction()

# parlix_test(<target> LABEL <label> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest executable; its tests are registered with ctest under <label>.
function(parlix_test target)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  # The thread sanitizer's defaults must sit in the executable itself; outside such a build the
  # file compiles to nothing.
  add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/ThreadSanitizerDefaults.cpp)
  target_link_libraries(${target} PRIVATE parlix_warnings test_support ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# parlix_gtest_entries(<test>...)
# Whole GoogleTest programs registered as single ctest entries show as skipped, as the cases
# parlix_test() registers do, when a case skipped and none failed: gtest's summary then ends
# with the list of skipped cases.
function(parlix_gtest_entries)
  set_tests_properties(${ARGN} PROPERTIES SKIP_REGULAR_EXPRESSION
    "\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
endfunction()

# parlix_bench(<target> SOURCES <files...> [LIBS <libs...>])
function(parlix_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE parlix_warnings ${ARG_LIBS} benchmark::benchmark_main)
  # Only the benchmark's own code; the libraries it measures keep the build's optimisation.
  if(PARLIX_BENCH_CHECK)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# $<LINK_LIBRARY:AS_NEEDED,lib> records a shared library only in the executables that call into
# it. Sanitizer links turn the toolchain's default --as-needed off, and a library that only
# rides along can still break a process: libfst and libsentencepiece both export FLAGS_help,
# so a process that loads both corrupts one's flag and crashes at exit.
set(CMAKE_LINK_LIBRARY_USING_AS_NEEDED "LINKER:--push-state,--as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_AS_NEEDED_SUPPORTED TRUE)

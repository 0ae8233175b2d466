# Helpers shared by every module.
#
# kestro_library(NAME DIR <dir> [DEPS ...] [PRIVATE_DEPS ...])
#   One static library from every .cpp below <dir> (relative to the current source dir),
#   leaving out tests/ and bench/ folders. Headers are included by their path from apps/macos.
# kestro_tests(NAME [DIR <dir>] [DEPS ...])
#   One GoogleTest binary NAME_tests from every .cpp below <dir> (default tests/), leaving out
#   its data/ folder and the main.cpp of helper programs, linked to NAME.

set(KESTRO_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/apps/macos)
find_program(KESTRO_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)

function(kestro_library name)
  cmake_parse_arguments(K "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR .)
  endif()
  get_filename_component(dir ${K_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/|/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${KESTRO_SOURCE_ROOT})
    target_link_libraries(${name} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${KESTRO_SOURCE_ROOT})
    target_link_libraries(${name} INTERFACE ${K_DEPS})
  endif()
endfunction()

function(kestro_tests name)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(K "" "DIR" "DEPS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR tests)
  endif()
  get_filename_component(dir ${K_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "^${dir}/data/|/main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${name} ${K_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KESTRO_SANITIZE)
    # Test code does little work itself, and instrumenting its inlined gtest and JSON templates
    # at -O1 took most of the sanitizer build's time; the libraries under test keep -O1.
    target_compile_options(${name}_tests PRIVATE -O0)
  endif()
  target_compile_definitions(${name}_tests PRIVATE
    KESTRO_TEST_DATA_DIR="${dir}/data"
    KESTRO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    KESTRO_PYTHON="${KESTRO_PYTHON}")
  # The environment goes through env(1): gtest_discover_tests flattens a list-valued ENVIRONMENT
  # property and kept only its first entry.
  set_target_properties(${name}_tests PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1;QT_QPA_PLATFORM=offscreen")
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()

# kestro_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary, built by `make bench`.
function(kestro_bench name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} benchmark::benchmark)
  add_dependencies(benchmarks ${name})
endfunction()

# Helpers shared by every module.
#
# kestro_library(NAME DIR <dir> [BATCH <n>] [DEPS ...] [PRIVATE_DEPS ...])
#   One static library from every .cpp below <dir> (relative to the current source dir),
#   leaving out tests/ and bench/ folders. Headers are included by their path from apps/macos.
#   Sources compile in batches of KESTRO_LIBRARY_BATCH (or <n>) files of one folder.
# kestro_tests(NAME [DIR <dir>] [DEPS ...])
#   One GoogleTest binary NAME_tests from every .cpp below <dir> (default tests/), leaving out
#   its data/ folder and the main.cpp of helper programs, linked to NAME, registered with CTest
#   in shards of KESTRO_TEST_SHARD_SIZE cases (0: one CTest test per case).

set(KESTRO_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/apps/macos)
set(KESTRO_TEST_SHARD_SIZE 25 CACHE STRING "Test cases per CTest test; 0 makes one test of each case")
find_program(KESTRO_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)

function(kestro_library name)
  cmake_parse_arguments(K "" "DIR;BATCH" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR .)
  endif()
  if(NOT K_BATCH)
    set(K_BATCH ${KESTRO_LIBRARY_BATCH})
  endif()
  get_filename_component(dir ${K_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/|/main\\.cpp$")
  if(srcs)
    kestro_source_batches(${name} units ${K_BATCH} ${srcs})
    add_library(${name} STATIC ${units})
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
  kestro_source_batches(${name}_tests units ${KESTRO_TEST_BATCH} ${srcs})
  add_executable(${name}_tests ${units} ${CMAKE_SOURCE_DIR}/cmake/TestShards.cpp)
  target_link_libraries(${name}_tests PRIVATE ${name} ${K_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KESTRO_SANITIZE)
    # Test code does little work itself, and instrumenting its inlined gtest and JSON templates
    # at -O1 took most of the sanitizer build's time; the libraries under test keep -O1.
    target_compile_options(${name}_tests PRIVATE -O0)
  endif()
  # Sanitized test binaries are large; as position-independent executables each start spent a
  # third of a second applying two million relocations (mostly the sanitizers' static data).
  # Linked at a fixed address they have none to apply.
  target_link_options(${name}_tests PRIVATE -no-pie)
  kestro_test_paths(${name}_tests
    dataDir "${dir}/data"
    binaryDir "${CMAKE_CURRENT_BINARY_DIR}"
    python "/usr/bin/env OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 ${KESTRO_PYTHON}")
  target_compile_options(${name}_tests PRIVATE "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/TestPaths.h")
  set(environment
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp
    UBSAN_OPTIONS=print_stacktrace=1
    QT_QPA_PLATFORM=offscreen)
  if(KESTRO_TEST_SHARD_SIZE GREATER 0)
    kestro_test_shards(${name}_tests "${srcs}" "${environment}")
  else()
    # The environment goes through env(1): gtest_discover_tests flattens a list-valued
    # ENVIRONMENT property and kept only its first entry.
    set_target_properties(${name}_tests PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${environment}")
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Sources compile in batches: up to N files of one folder make one translation unit that includes
# them by their path from apps/macos. The gtest, JSON, Tensor and standard templates they share are
# then compiled once a batch instead of once a file (two to three times less compile time under the
# sanitizers), and a batch names no clone's folder, so clones still share objects. Files of one
# folder therefore keep their file-local names distinct. Files that include X11's headers compile
# on their own: its macros (None, Bool, Status) break the Qt and gtest headers of the files after
# them; so do Highway's per-target sources, which include themselves once per instruction set, and
# C sources. A size of 1 compiles every file on its own.
set(KESTRO_TEST_BATCH 8 CACHE STRING "Test sources of one folder compiled as one translation unit")
# Library sources batch in the sanitizer tree, whose build is most of CI's time; the release
# tree, which `make run` and the benchmarks use, keeps one object per file.
if(KESTRO_SANITIZE)
  set(kestro_library_batch_default 8)
else()
  set(kestro_library_batch_default 1)
endif()
set(KESTRO_LIBRARY_BATCH ${kestro_library_batch_default} CACHE STRING
    "Library sources of one folder compiled as one translation unit")

function(kestro_source_batches target out_var size)
  set(srcs)
  set(units)
  foreach(src ${ARGN})
    file(STRINGS ${src} alone REGEX "^#include <X11/|HWY_TARGET_INCLUDE" LIMIT_COUNT 1)
    if(alone OR size LESS 2 OR src MATCHES "\\.c$")
      list(APPEND units ${src})
    else()
      list(APPEND srcs ${src})
    endif()
  endforeach()
  list(SORT srcs)
  set(dirs)
  foreach(src ${srcs})
    get_filename_component(d ${src} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    set(files)
    foreach(src ${srcs})
      get_filename_component(sd ${src} DIRECTORY)
      if(sd STREQUAL d)
        list(APPEND files ${src})
      endif()
    endforeach()
    list(LENGTH files n)
    set(i 0)
    while(i LESS n)
      list(SUBLIST files ${i} ${size} chunk)
      list(LENGTH chunk m)
      if(m EQUAL 1)
        list(APPEND units ${chunk})
      else()
        file(RELATIVE_PATH rel_dir ${KESTRO_SOURCE_ROOT} ${d})
        string(MAKE_C_IDENTIFIER "${rel_dir}_${i}" id)
        set(body "// Generated by CMake: these sources as one translation unit.\n")
        foreach(f ${chunk})
          file(RELATIVE_PATH rel ${KESTRO_SOURCE_ROOT} ${f})
          string(APPEND body "#include \"${rel}\"\n")
        endforeach()
        set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/${id}.cpp)
        file(GENERATE OUTPUT ${unit} CONTENT "${body}")
        # Included sources count as headers to GCC, which then warns about their file-local types
        # inside coroutine frames and lambdas; as sources of their own they hold no such thing.
        set_source_files_properties(${unit} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        list(APPEND units ${unit})
      endif()
      math(EXPR i "${i} + ${size}")
    endwhile()
  endforeach()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()


# kestro_test_shards(TARGET SOURCES ENVIRONMENT): registers TARGET's cases with CTest as shards of
# about KESTRO_TEST_SHARD_SIZE cases, each one process (gtest's own sharding). A process per case
# spent most of a sanitized run starting binaries. The count comes from the TEST macros in the
# sources; it only balances the shards, so a stale count after an edit loses nothing. Each shard
# writes gtest's XML report, which `scripts/slowest-tests` reads for per-case results and times.
function(kestro_test_shards target sources environment)
  set(count 0)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} cases REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH cases n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR shards "(${count} + ${KESTRO_TEST_SHARD_SIZE} - 1) / ${KESTRO_TEST_SHARD_SIZE}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}.${i}
      COMMAND /usr/bin/env ${environment} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i}
        $<TARGET_FILE:${target}> --gtest_output=xml:${CMAKE_BINARY_DIR}/Testing/gtest/${target}.${i}.xml)
    set_tests_properties(${target}.${i} PROPERTIES
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      LABELS ${target})
  endforeach()
endfunction()

# kestro_test_paths(TARGET <function> <value> ...): a generated source of TARGET that defines each
# `const char* kestro_test_paths::<function>()` to return its value. Paths that differ between
# clones live there rather than in compile definitions, which would make every object of the
# test binary differ from clone to clone.
function(kestro_test_paths target)
  set(body "// Generated by CMake.\nnamespace kestro_test_paths {\n")
  set(args ${ARGN})
  list(GET args 0 first)
  while(args)
    list(POP_FRONT args fn value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND body "const char* ${fn}() { return \"${value}\"; }\n")
  endwhile()
  string(APPEND body "}  // namespace kestro_test_paths\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${first}.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# kestro_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary, built by `make bench`.
function(kestro_bench name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} benchmark::benchmark)
  add_dependencies(benchmarks ${name})
endfunction()

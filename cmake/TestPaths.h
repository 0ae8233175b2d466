// Where a test binary finds its data, its scratch folder and the Python of the oracles. The paths
// are compiled into one generated source per test binary, so that every other test object is the
// same in every clone of the tree and ccache can reuse it.
#pragma once

namespace kestro_test_paths {
const char* dataDir();
const char* binaryDir();
// A shell command that starts the oracles' Python with one BLAS and OpenMP thread: left to itself,
// numpy's BLAS starts a thread per core that spins while the test runs beside other tests.
const char* python();
}  // namespace kestro_test_paths

#define KESTRO_TEST_DATA_DIR (::kestro_test_paths::dataDir())
#define KESTRO_TEST_BINARY_DIR (::kestro_test_paths::binaryDir())
#define KESTRO_PYTHON (::kestro_test_paths::python())

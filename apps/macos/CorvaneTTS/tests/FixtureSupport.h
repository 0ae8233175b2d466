#pragma once

// Folders written by the generator scripts of tests/data into the build folder, once per build
// tree (again when the script is newer), shared by every test process.

#include <filesystem>
#include <string>

#include "Platform/Testing/PublishedFolder.h"

namespace corvane::testing {

/// The folder `<script>.py <folder>` writes; the tests only read it.
inline std::filesystem::path generatedFixtures(const std::string& script) {
  return kestro::testing::publishScriptFolder(std::filesystem::path(KESTRO_TEST_BINARY_DIR) / script,
                                              std::filesystem::path(KESTRO_TEST_DATA_DIR) / (script + ".py"),
                                              KESTRO_PYTHON);
}

}  // namespace corvane::testing

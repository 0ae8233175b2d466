#pragma once

// Folders written by the generator scripts of tests/data into the build folder, once per build
// tree (again when the script is newer), shared by every test process.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Platform/Testing/PublishedFolder.h"

namespace corvane::testing {

/// The folder `<script>.py <folder>` writes; the tests only read it.
inline std::filesystem::path generatedFixtures(const std::string& script) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(KESTRO_TEST_DATA_DIR) / (script + ".py");
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / script;
  const fs::path marker = dir / ".complete";
  return kestro::testing::publishFolder(
      dir,
      [&] {
        std::error_code ec;
        return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(source);
      },
      [&](const fs::path& tmp) {
        const std::string cmd = std::string(KESTRO_PYTHON) + " " + source.string() + " " + tmp.string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + ".py failed");
        std::ofstream(tmp / ".complete").put('\n');
      });
}

}  // namespace corvane::testing

#pragma once

// The folders tests/data/audio_lm_recogniser_fixtures.py writes for one family: too large to
// check in, so written into the build tree once (again when the script is newer).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/Testing/PublishedFolder.h"

namespace corvane::audio_lm_testing {

/// <build>/audio_lm_<family>/<family>, holding the family's folders and expected outputs.
inline std::filesystem::path fixtures(const std::string& family) {
  namespace fs = std::filesystem;
  const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/audio_lm_recogniser_fixtures.py";
  const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / ("audio_lm_" + family);
  const fs::path marker = out / family / "expected.safetensors";
  kestro::testing::publishFolder(
      out,
      [&] {
        std::error_code ec;
        return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
      },
      [&](const fs::path& tmp) {
        fs::create_directories(tmp);
        const std::string cmd = std::string(KESTRO_PYTHON) + " " + script + " " + tmp.string() + " " +
                                family + " 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
      });
  return out / family;
}

}  // namespace corvane::audio_lm_testing

#pragma once

// The loadable folders of tests/data/make_qwen3asr_fixtures.py ("models" mode): too large to
// check in, so written into the build tree once (again when the script is newer).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "Platform/Testing/PublishedFolder.h"

namespace corvane::qwen3asr_testing {

inline const std::filesystem::path& models() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/make_qwen3asr_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "qwen3asr_models";
    const fs::path marker = out / "expected.safetensors";
    return kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) &&
                 fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          const std::string cmd =
              std::string(KESTRO_PYTHON) + " " + script + " models " + tmp.string() + " 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
  }();
  return dir;
}

/// A configuration small enough to build in a moment, for the rules that need a model object.
inline Qwen3ASRConfig tinyConfig() {
  Qwen3ASRConfig c;
  c.textConfig.vocabSize = 8;
  c.textConfig.numHiddenLayers = 1;
  c.textConfig.hiddenSize = 16;
  c.textConfig.headDim = 8;
  c.textConfig.intermediateSize = 8;
  c.audioConfig.encoderLayers = 1;
  c.audioConfig.dModel = 16;
  c.audioConfig.encoderAttentionHeads = 2;
  c.audioConfig.encoderFfnDim = 8;
  c.audioConfig.downsampleHiddenSize = 2;
  c.audioConfig.outputDim = 16;
  return c;
}

}  // namespace corvane::qwen3asr_testing

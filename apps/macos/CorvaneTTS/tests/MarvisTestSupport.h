#pragma once

// Fixtures of the Marvis tests: the folder and expected outputs of
// tests/data/marvis_reference.py, the codec tests' tiny Mimi it writes beside them, and the voice
// loaded with a greedy sampler and a short frame limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneTTS/Marvis/MarvisTTSModel.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline std::filesystem::path marvisReference() {
  static const std::filesystem::path dir = generatedFixtures("marvis_reference");
  return dir;
}

inline tensor::Array marvisWant(const std::string& key) {
  return expectedArray(marvisReference(), key);
}

inline std::vector<int> marvisInts(const std::string& key) {
  const tensor::Array a = tensor::contiguous(marvisWant(key).astype(tensor::Dtype::Int32));
  return std::vector<int>(a.data<int>(), a.data<int>() + a.size());
}

/// The codec tests' tiny shape: 4 codebooks of 64 entries.
inline MimiConfig marvisTinyMimiConfig(int codebooks = 4) {
  MimiConfig cfg = MimiConfig::mimi_20240712(codebooks);
  cfg.seanet.dimension = 32;
  cfg.seanet.nfilters = 4;
  cfg.transformer.dModel = 32;
  cfg.transformer.numHeads = 2;
  cfg.transformer.numLayers = 2;
  cfg.transformer.context = 16;
  cfg.transformer.dimFeedforward = 64;
  cfg.quantizerBins = 64;
  cfg.quantizerDim = 16;
  return cfg;
}

inline std::shared_ptr<Mimi> marvisTinyMimi() {
  auto mimi = std::make_shared<Mimi>(marvisTinyMimiConfig());
  mimi->loadWeights(
      tensor::load_safetensors((marvisReference() / "mimi" / "mimi_f32.safetensors").string())
          .arrays);
  return mimi;
}

/// The reference's voice: greedy codes, five frames a segment.
inline std::shared_ptr<MarvisTTSModel> marvisModel(
    const std::filesystem::path& folder = marvisReference() / "voice") {
  auto model = MarvisTTSModel::loadFolder(folder, marvisTinyMimi(), "acme/marvis");
  model->samplerFactory = [] {
    return [](const tensor::Array& logits) { return tensor::argmax(logits, -1); };
  };
  model->frameLimit = 5;
  return model;
}

}  // namespace corvane::testing

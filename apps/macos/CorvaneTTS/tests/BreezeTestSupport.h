#pragma once

// Fixtures of the Breeze tests: the folders and expected outputs of
// tests/data/breeze_reference.py, the stand-in speech tokenizer both sides share (a clip of K·R
// samples is its codes [1, K, R]; codes [1, F, K] decode to their values / 100, the last sample
// cut by the valid length) and the loaded voices.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/Breeze/BreezeTTSModel.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline constexpr int kBreezeK = 4;
inline constexpr int kBreezeV = 67;
/// The reference clip's codes [R][K], as breeze_reference.py's CLIP_CODES.
inline const std::vector<std::vector<int>> kBreezeClipCodes = {
    {3, 10, 20, 30}, {63, 0, 5, 9}, {1, 2, 3, 4}};

inline std::filesystem::path breezeReference() {
  static const std::filesystem::path dir = generatedFixtures("breeze_reference");
  return dir;
}

inline tensor::Array breezeWant(const std::string& key) {
  return expectedArray(breezeReference(), key);
}

inline std::vector<int> breezeInts(const std::string& key) {
  const tensor::Array a = tensor::contiguous(breezeWant(key).astype(tensor::Dtype::Int32));
  return std::vector<int>(a.data<int>(), a.data<int>() + a.size());
}

class BreezeFakeSpeechTokenizer : public Qwen3TTSSpeechTokenizer {
 public:
  explicit BreezeFakeSpeechTokenizer(int codebooks = kBreezeK)
      : Qwen3TTSSpeechTokenizer(withEncoder()), codebooks_(codebooks) {}

  std::pair<tensor::Array, tensor::Array> decode(const tensor::Array& codes) override {
    decoded.push_back(codes);
    const int n = static_cast<int>(codes.size());
    const tensor::Array wave =
        tensor::reshape(codes.astype(tensor::Dtype::Float32) / tensor::Array(100.0f), {1, n});
    return {wave, tensor::Array(std::vector<int>{n - 1})};
  }
  tensor::Array encode(const tensor::Array& audio) override {
    ++encodes;
    const int n = audio.shape(-1);
    return tensor::reshape(tensor::round(audio).astype(tensor::Dtype::Int32),
                           {1, codebooks_, n / codebooks_});
  }

  std::vector<tensor::Array> decoded;
  int encodes = 0;

 private:
  // The published layout with its encoder; nothing is drawn, since no weight is read.
  static Qwen3TTSTokenizerConfig withEncoder() {
    Qwen3TTSTokenizerConfig c;
    c.encoderConfig = Qwen3TTSTokenizerEncoderConfig{};
    return c;
  }

  int codebooks_;
};

/// The reference clip as samples [K·R] in the stand-in's layout (codebook-major).
inline tensor::Array breezeClip() {
  std::vector<float> samples;
  for (int k = 0; k < kBreezeK; ++k)
    for (const auto& frame : kBreezeClipCodes) samples.push_back(static_cast<float>(frame[k]));
  return tensor::Array(samples);
}

/// A variant's voice loaded through fromModelDirectory, with the stand-in speech tokenizer.
inline std::shared_ptr<BreezeTTSModel> breezeModel(const std::string& variant) {
  auto model = runBlocking(BreezeTTSModel::fromModelDirectory(breezeReference() / variant));
  model->audioTokenizer = std::make_shared<BreezeFakeSpeechTokenizer>();
  return model;
}

inline BreezeFakeSpeechTokenizer& breezeFake(BreezeTTSModel& model) {
  return dynamic_cast<BreezeFakeSpeechTokenizer&>(*model.audioTokenizer);
}

}  // namespace corvane::testing

#pragma once

// The folders and expected outputs that tests/data/moss_tts_reference.py writes, and the
// helpers the MOSS-TTS tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneTTS/MossTTS/MossTTS.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

inline std::filesystem::path mossFixtures() {
  static const std::filesystem::path dir = generatedFixtures("moss_tts_reference");
  return dir;
}

inline tensor::Array mossExpected(const std::string& key) { return expectedArray(mossFixtures(), key); }

inline std::vector<int> mossInts(const tensor::Array& a) {
  return tensor::astype(tensor::flatten(a), tensor::Dtype::Int32).to_vector<int>();
}

inline std::vector<int> mossExpectedInts(const std::string& key) { return mossInts(mossExpected(key)); }

/// The largest difference relative to the reference's largest magnitude.
inline double mossRelativeDiff(const tensor::Array& ours, const tensor::Array& reference) {
  EXPECT_EQ(ours.shape(), reference.shape());
  if (ours.shape() != reference.shape()) return 1e30;
  const tensor::Array r = tensor::astype(reference, tensor::Dtype::Float32);
  const double scale = tensor::testing::max_abs_diff(r, tensor::zeros_like(r));
  return tensor::testing::max_abs_diff(tensor::astype(ours, tensor::Dtype::Float32), r) / std::max(scale, 1e-12);
}

inline HubCache mossOfflineCache() {
  return HubCache{std::filesystem::path(KESTRO_TEST_BINARY_DIR) / "moss_tts_scratch" / "hub", {}, "http://127.0.0.1:9"};
}

/// The voice of a fixture folder, loaded once per process.
inline std::shared_ptr<MossTTSModel> mossVoice(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<MossTTSModel>> voices;
  std::lock_guard lock(mutex);
  auto& v = voices[name];
  if (!v) v = runBlocking(MossTTSModel::fromModelDirectory(mossFixtures() / name, std::nullopt, mossOfflineCache()));
  return v;
}

inline GenerateParameters mossGreedy() {
  GenerateParameters p;
  p.temperature = 0.0f;
  return p;
}

}  // namespace corvane::testing

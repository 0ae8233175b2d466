#pragma once

// Fixtures of the Irodori tests: the voice folders and expected outputs that
// tests/data/irodori_reference.py writes, and a loader of one folder's network.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/Irodori/IrodoriDiT.h"
#include "CorvaneTTS/Irodori/IrodoriLoading.h"
#include "CorvaneTTS/Irodori/IrodoriSampler.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"

namespace corvane::testing {

inline std::filesystem::path irodoriReference() {
  static const std::filesystem::path dir = generatedFixtures("irodori_reference");
  return dir;
}

inline tensor::Array irodoriWant(const std::string& key) {
  return expectedArray(irodoriReference(), key);
}

/// The reference array of one variant ("<variant>.<key>"), and the same as a mask.
inline tensor::Array irodoriWant(const std::string& variant, const std::string& key) {
  return irodoriWant(variant + "." + key);
}

inline tensor::Array irodoriWantMask(const std::string& variant, const std::string& key) {
  return irodoriWant(variant, key).astype(tensor::Dtype::Bool);
}

/// The folder's weight files in name order, merged (later files win), sanitized.
inline std::map<std::string, tensor::Array> irodoriFolderWeights(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".safetensors") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::map<std::string, tensor::Array> merged;
  for (const auto& f : files)
    for (auto& [k, v] : tensor::load_safetensors(f.string()).arrays) merged.insert_or_assign(k, v);
  return irodoriSanitizeWeights(merged);
}

/// The variant's network with its weights applied strictly.
inline std::shared_ptr<IrodoriDiT> irodoriNetwork(const std::string& variant) {
  const auto folder = irodoriReference() / variant;
  const auto config = IrodoriTTSConfig::load(folder / "config.json");
  auto dit = std::make_shared<IrodoriDiT>(config.dit);
  std::map<std::string, tensor::Array> weights;
  for (auto& [k, v] : irodoriFolderWeights(folder)) weights.emplace(k.substr(6), v);
  applyWeightsStrictly(*dit, weights);
  return dit;
}

/// The encoded conditions of a variant's reference inputs, as the sampler takes them.
inline IrodoriEncodedConditions irodoriEncodedConditions(IrodoriDiT& dit, const std::string& v) {
  IrodoriEncodedConditions c{
      dit.textNorm(dit.encodeConditionTokens(*dit.textEncoder, irodoriWant(v, "text_ids"),
                                             irodoriWantMask(v, "text_mask"))),
      irodoriWantMask(v, "text_mask")};
  if (dit.speakerEncoder) {
    const auto [patches, mask] =
        patchLatentSequence(irodoriWant(v, "latents"), irodoriWantMask(v, "ref_mask"),
                            static_cast<int>(dit.cfg.speakerPatchSize));
    c.speakerState = dit.speakerNorm(dit.speakerEncoder(patches, mask));
    c.speakerMask = mask;
  }
  if (dit.captionEncoder) {
    c.captionMask = irodoriWantMask(v, "caption_mask");
    c.captionState = dit.captionNorm(dit.encodeConditionTokens(
        *dit.captionEncoder, irodoriWant(v, "caption_ids"), c.captionMask));
  }
  return c;
}

/// The message of the generation error f throws.
inline std::string irodoriGenerationMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const IrodoriTTSError& e) {
    EXPECT_EQ(e.kind(), IrodoriTTSError::Kind::generation);
    return e.message();
  }
  return "(no error)";
}

}  // namespace corvane::testing

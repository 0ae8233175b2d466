#pragma once

#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// Thrown by NemotronHConfiguration::validate() (domain "NemotronH", code 1).
class NemotronHError : public std::exception {
 public:
  const char* what() const noexcept override { return "Invalid Nemotron-H configuration"; }
  static constexpr const char* domain = "NemotronH";
  static constexpr int code = 1;
};

/// Sizes and layer pattern of the hybrid decoder; every key has a default.
struct NemotronHConfiguration {
  int hiddenSize = 2688;
  int vocabularySize = 131072;
  int intermediateSize = 1856;
  int attentionHeads = 32;
  int kvHeads = 2;
  int headDim = 128;
  int mambaHeads = 64;
  int mambaHeadDim = 64;
  int stateSize = 128;
  int convolutionKernel = 4;
  int groups = 8;
  float epsilon = 1e-5f;
  bool attentionBias = false;
  bool mambaBias = false;
  bool convolutionBias = true;
  bool mlpBias = false;
  int experts = 128;
  int selectedExperts = 6;
  int expertGroups = 1;
  int selectedGroups = 1;
  int sharedExperts = 1;
  int expertIntermediateSize = 1856;
  int sharedIntermediateSize = 3712;
  std::optional<int> latentSize;
  bool normalizeExpertWeights = true;
  float routedScale = 2.5f;
  float minimumTimeStep = 0.0f;
  float maximumTimeStep = std::numeric_limits<float>::infinity();
  /// One code per layer: "M" Mamba2, "*" attention, "E" experts, "-" MLP.
  std::vector<std::string> blockTypes;

  /// Lenient decoding: absent or null keys take their defaults; long block names map to codes.
  static NemotronHConfiguration decode(const nlohmann::json& json, const std::string& path = "");
  /// Throws NemotronHError when any size is inconsistent.
  void validate() const;
};

/// Per-layer generation state: convolution windows and recurrent states of the Mamba2 layers and
/// a key-value cache for each attention layer.
class NemotronHCache {
 public:
  explicit NemotronHCache(const std::vector<std::string>& blockTypes);

  std::vector<std::optional<tensor::Array>> convolution;
  std::vector<std::optional<tensor::Array>> recurrent;
  std::vector<std::shared_ptr<KVCache>> attention;

  /// Present convolution arrays, then recurrent states, then the attention caches' states.
  std::vector<tensor::Array> state() const;
};

}  // namespace corvane

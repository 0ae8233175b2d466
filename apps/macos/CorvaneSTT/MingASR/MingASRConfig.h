#pragma once

// The decoded "config.json" of a Ming ASR folder: the hybrid delta/latent-attention backbone
// with its sparse mixture of experts, the Whisper audio encoder and projector, and the root
// with the audio placeholder and the quantization of a pre-quantized checkpoint. Every absent
// key takes its default; the loader runs validate() before any module is built.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneSTT/Whisper/WhisperConfig.h"

namespace corvane {

struct MingTextConfig {
  int64_t hiddenSize = 1536;
  int64_t intermediateSize = 4608;
  int64_t numHiddenLayers = 24;
  int64_t vocabSize = 157184;
  int64_t numAttentionHeads = 16;
  int64_t headDim = 128;
  int64_t layerGroupSize = 4;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  bool ropeInterleave = true;
  /// Absent (null in the file): a full-rank query projection.
  std::optional<int64_t> qLoraRank = 256;
  int64_t kvLoraRank = 512;
  int64_t qkNopeHeadDim = 128;
  int64_t qkRopeHeadDim = 64;
  int64_t vHeadDim = 128;
  int64_t shortConvKernelSize = 4;
  bool noKdaLora = true;
  bool kdaSafeGate = true;
  float kdaLowerBound = -5.0f;
  int64_t numExperts = 128;
  int64_t numSharedExperts = 1;
  int64_t numExpertsPerToken = 8;
  int64_t moeIntermediateSize = 512;
  int64_t moeSharedExpertIntermediateSize = 512;
  int64_t firstKDenseReplace = 1;
  int64_t nGroup = 8;
  int64_t topKGroup = 4;
  float routedScalingFactor = 2.5f;
  /// Absent (null in the file): no output gate.
  std::optional<std::string> attentionGate = std::string("head_wise");
  std::optional<std::vector<float>> expertSwiGLULimits;
  std::optional<std::vector<float>> sharedExpertSwiGLULimits;
  int64_t maxPositionEmbeddings = 8192;
  bool tieWordEmbeddings = false;
  std::vector<int64_t> eosTokenIds = {156892};

  static MingTextConfig decode(const nlohmann::json& object, const std::string& path = "text_config");
  nlohmann::ordered_json encode() const;
  /// Layer i (from 0) uses latent attention when i + 1 is a multiple of the group size, or when it
  /// lies past the last whole group.
  bool isFullAttentionLayer(int64_t layer) const;
  bool operator==(const MingTextConfig&) const = default;
};

struct MingAudioConfig {
  int64_t numMelBins = 128;
  int64_t maxSourcePositions = 3000;
  int64_t hiddenSize = 1280;
  int64_t numAttentionHeads = 20;
  int64_t numHiddenLayers = 32;
  std::vector<int64_t> downsampleKernels = {3};
  std::vector<int64_t> downsampleStrides = {2};
  std::optional<std::vector<int64_t>> downsamplePaddings;
  int64_t chunkFrames = 3000;

  static MingAudioConfig decode(const nlohmann::json& object, const std::string& path = "audio_config");
  nlohmann::ordered_json encode() const;
  /// The given paddings, else each kernel size halved.
  std::vector<int64_t> resolvedDownsamplePaddings() const;
  /// The encoder's settings; the decoder fields are fixed fillers.
  WhisperConfig whisperConfig() const;
  bool operator==(const MingAudioConfig&) const = default;
};

struct MingASRConfig {
  std::string modelType = "ming_v3_asr";
  MingTextConfig textConfig;
  MingAudioConfig audioConfig;
  int64_t audioTokenId = 157168;
  bool normalizeAudioEmbeddings = true;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// A mistyped key throws DecodingError; a broken quantization section is dropped.
  static MingASRConfig decode(const nlohmann::json& object);
  /// The five keyed fields; never the quantization.
  nlohmann::ordered_json encode() const;
  /// Throws STTError::modelNotInitialized "Inconsistent Ming ASR configuration" for settings the
  /// model cannot be built or run with, sizes too large for memory and a growing delta decay
  /// included.
  void validate() const;
  bool operator==(const MingASRConfig&) const = default;
};

/// The shard names of "model.safetensors.index.json": the distinct values of "weight_map",
/// ascending. Throws STTError::modelNotInitialized "Invalid Ming weight index" for a name that is
/// not one ".safetensors" file of the folder itself, and DecodingError for another layout.
std::vector<std::string> mingIndexShards(const std::string& indexText);

}  // namespace corvane

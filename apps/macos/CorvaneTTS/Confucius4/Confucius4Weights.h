#pragma once

// What every Confucius4 network shares: the folder's configuration, the per-call options, the
// fixed sizes of the shipped networks, and the weight store the networks run on. A store keeps
// one checkpoint file's tensors by name, quantized layers still packed, and applies linear,
// layer-norm and convolution layers by tensor name.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"

namespace corvane {

struct Confucius4Config {
  int sampleRate = 22050;
  int quantBits = 8;
  int quantGroupSize = 64;

  /// Absent or null keys keep their defaults; a mistyped value throws DecodingError.
  static Confucius4Config decode(const nlohmann::json& object);
};

struct Confucius4GenerationOptions {
  std::optional<int> referenceSampleRate;
  int diffusionSteps = 25;
  float guidance = 0.7f;
};

/// The sizes the networks and the checkpoint checks assume. The defaults are the shipped
/// networks'; tests build reduced models through the same loader with smaller ones.
struct Confucius4Dimensions {
  // Semantic encoder.
  int semanticWidth = 1024;
  int semanticHeads = 16;
  int semanticLayers = 17;
  int semanticInput = 160;
  // Text-to-semantic GPT and its prefix.
  int gptWidth = 1280;
  int gptHeads = 20;
  int gptLayers = 24;
  int codeCount = 8192;  // start token = codeCount, stop token = codeCount + 1
  int textVocabulary = 32000;
  int textWidth = 4096;
  // Acoustic decoder.
  int estimatorWidth = 512;
  int estimatorHeads = 8;
  int estimatorDepth = 13;
  int waveLayers = 8;
  int rotaryRows = 4096;
  int melBins = 80;
  // Relative distances of the semantic encoder: [−left, right].
  int distanceLeft = 64;
  int distanceRight = 8;
  double lengthFactor = 1.72;

  int startCode() const { return codeCount; }
  int stopCode() const { return codeCount + 1; }
  int distanceCount() const { return distanceLeft + distanceRight + 1; }
};

/// x [batch, time, channels] with `p` frames mirrored on each side of the time axis, the edge
/// frame not repeated. p ≤ 0 returns x; p ≥ time throws invalidInput naming both lengths.
tensor::Array reflectPad(const tensor::Array& x, int p);

class Confucius4Weights {
 public:
  Confucius4Weights(std::map<std::string, tensor::Array> weights, int groupSize, int bits);
  virtual ~Confucius4Weights() = default;

  /// x · Wᵀ (or x · W for a dense weight stored [in, out] when `transposed`), plus P.bias when
  /// `bias`. A layer with P.scales runs as a quantized product on the packed weight, which is
  /// always output-major, so `transposed` does not apply to it.
  virtual tensor::Array linear(const tensor::Array& x, const std::string& prefix, bool bias,
                               bool transposed = false) const;
  virtual tensor::Array layerNorm(const tensor::Array& x, const std::string& prefix,
                                  float eps = 1e-5f) const;
  /// Channels-last convolution with P.weight [out, in, k] and P.bias, reflect-padded by
  /// dilation·(k − 1)/2 frames each side.
  virtual tensor::Array conv1d(const tensor::Array& x, const std::string& prefix,
                               int dilation = 1) const;

  /// The logical input width of linear layer P: a packed weight holds 32 / bits codes a word.
  int inputWidth(const std::string& prefix) const;

  /// The tensor under `name`; throws invalidInput naming it when the store lacks it.
  const tensor::Array& tensor(const std::string& name) const;
  bool has(const std::string& name) const { return weights.count(name) != 0; }

  const std::map<std::string, tensor::Array> weights;
  const int groupSize;
  const int bits;
};

}  // namespace corvane

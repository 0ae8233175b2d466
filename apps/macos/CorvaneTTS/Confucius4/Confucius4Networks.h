#pragma once

// The four Confucius4 networks, each a weight store whose forward code applies its checkpoint's
// tensors by name: the W2V-BERT semantic encoder, the prefix (text projector and speaker
// encoder), the text-to-semantic GPT and the flow-matching acoustic decoder.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneTTS/Confucius4/Confucius4Weights.h"

namespace corvane {

class Confucius4W2VBert : public Confucius4Weights {
 public:
  Confucius4W2VBert(std::map<std::string, tensor::Array> weights, int groupSize, int bits,
                    const Confucius4Dimensions& dims = {});

  /// Features [B, L, 160] → semantic features [B, L, D]; throws only on cancellation.
  tensor::Array encode(const tensor::Array& features) const;
  tensor::Array conformerLayer(const tensor::Array& x, int index) const;
  /// Scores are built in blocks of query rows, the distance term as q·Eᵀ over the table rows
  /// gathered by clipped distance, so memory grows linearly with L.
  tensor::Array selfAttention(const tensor::Array& x, const std::string& prefix) const;
  tensor::Array convolutionModule(const tensor::Array& x, const std::string& prefix) const;

  const int heads;
  const int layers;
  const int distanceLeft;
  const int distanceRight;
};

class Confucius4Prefix : public Confucius4Weights {
 public:
  using Confucius4Weights::Confucius4Weights;

  /// Token ids int32 [1, n] → [1, n, D].
  tensor::Array embedText(const tensor::Array& ids) const;
  /// Normalised semantic features [B, T, 1024] → [B, 1, D].
  tensor::Array speakerCondition(const tensor::Array& x) const;
  tensor::Array seRes2Block(const tensor::Array& x, const std::string& prefix, int dilation) const;
  tensor::Array res2Net(const tensor::Array& x, const std::string& prefix, int dilation) const;
  /// (weighted mean [B, C], weighted standard deviation [B, C]) over axis 1.
  static std::pair<tensor::Array, tensor::Array> weightedStatistics(const tensor::Array& x,
                                                                    const tensor::Array& w);
};

using Confucius4Cache = std::vector<std::pair<tensor::Array, tensor::Array>>;

/// The published SplitMix64 generator.
struct Confucius4SplitMix64 {
  uint64_t state;
  uint64_t next();
  /// (next() >> 11) · 2⁻⁵³ in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

class Confucius4T2S : public Confucius4Weights {
 public:
  Confucius4T2S(std::map<std::string, tensor::Array> weights, int groupSize, int bits,
                const Confucius4Dimensions& dims = {});

  /// (codes int32 [1, N], hidden states [1, N, D]).
  std::pair<tensor::Array, tensor::Array> generateSemanticCodes(
      const tensor::Array& condition, const tensor::Array& textEmbeddings,
      const GenerateParameters& parameters) const;
  /// (hidden states after the final stack norm, the new cache); the given cache is unchanged.
  std::pair<tensor::Array, Confucius4Cache> forward(const tensor::Array& x,
                                                    const Confucius4Cache* cache) const;
  /// Logits [vocabulary] of the last position of h [1, L, D].
  tensor::Array nextCodeLogits(const tensor::Array& h) const;
  tensor::Array embedCode(int code, int position) const;
  tensor::Array embedCodes(const tensor::Array& codes) const;
  static int sampleCode(const std::vector<float>& logits, const std::vector<int>& history, int topK,
                        float temperature, float topP, float repetitionPenalty, double uniform);

  const int heads;
  const int layers;
  const int bos;
  const int eos;
};

class Confucius4Acoustic : public Confucius4Weights {
 public:
  Confucius4Acoustic(std::map<std::string, tensor::Array> weights, int groupSize, int bits,
                     const Confucius4Dimensions& dims = {});

  /// Codes [1, N], hidden states [1, N, D] → [1, promptFrames + ⌊1.72·N⌋, C].
  tensor::Array conditionSequence(const tensor::Array& codes, const tensor::Array& hiddenStates,
                                  int promptFrames) const;
  /// Euler integration with guidance; [1, 80, T] with the prompt frames zero.
  tensor::Array sample(const tensor::Array& noise, const tensor::Array& prompt,
                       const tensor::Array& condition, const tensor::Array& style, int steps,
                       float guidance) const;
  tensor::Array estimate(const tensor::Array& x, const tensor::Array& mu, const tensor::Array& time,
                         const tensor::Array& style, const tensor::Array& prompt) const;
  tensor::Array timestepEmbedding(const tensor::Array& t, const std::string& name) const;
  /// x [B, T, H, D]; the rotary table grows once, under a lock, when T passes its rows.
  tensor::Array applyRotary(const tensor::Array& x) const;
  tensor::Array adaptiveNorm(const tensor::Array& x, const tensor::Array& condition,
                             const std::string& prefix) const;
  tensor::Array attention(const tensor::Array& x, const std::string& prefix) const;
  tensor::Array transformerBlock(const tensor::Array& x, const tensor::Array& condition, int index,
                                 const std::optional<tensor::Array>& skip) const;
  tensor::Array waveNet(const tensor::Array& x, const tensor::Array& condition) const;
  tensor::Array finalLayer(const tensor::Array& x, const tensor::Array& condition) const;
  tensor::Array groupNorm(const tensor::Array& x, const std::string& prefix) const;
  /// Zero-padded channels-last convolution with P.weight [out, in, k] and P.bias.
  tensor::Array convolution(const tensor::Array& x, const std::string& prefix, int padding) const;

  /// The rotary table [positions, headDim / 2, 2] as it stands.
  tensor::Array frequencies() const;

  const int heads;
  const int depth;
  const int waveLayers;
  const double lengthFactor;

 private:
  mutable std::mutex frequenciesMutex_;
  mutable tensor::Array frequencies_;
};

}  // namespace corvane

#pragma once

// FireRedASR2's transformer decoder, its per-layer cache and the beam search over it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "CorvaneSTT/FireRedASR2/FireRedASR2Config.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// What a decoder keeps between steps. `layers[i]` holds layer i's outputs [B, L − 1, d] for the
/// positions already decoded (absent: no history, every position is recomputed). The keys and
/// values of the self-attention over those positions are pure functions of the layer's input
/// rows, so they are kept beside them instead of being recomputed at every step; those of the
/// cross-attention depend on the encoder states alone and are computed once.
struct FireRedASR2DecoderCache {
  std::vector<std::optional<tensor::Array>> layers;
  std::vector<std::optional<tensor::Array>> selfKeys, selfValues;    // [B, h, L − 1, dK]
  std::vector<std::optional<tensor::Array>> crossKeys, crossValues;  // [1 or B, h, T', dK]

  /// An empty cache of n layers.
  static FireRedASR2DecoderCache empty(int n);
  /// The batch rows `rows` (int32) of every per-hypothesis entry; the cross-attention entries,
  /// shared by the rows of one utterance, stay.
  void reorder(const tensor::Array& rows);
};

class FireRedASR2DecoderMultiHeadAttention : public tensor::nn::Module {
 public:
  FireRedASR2DecoderMultiHeadAttention(int dModel, int nHead);
  /// query [B, Lq, d], key and value [B, Lk, d], optional boolean mask [1, Lq, Lk] -> [B, Lq, d].
  tensor::Array operator()(const tensor::Array& query, const tensor::Array& key,
                           const tensor::Array& value,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  /// The projected keys or values [B, h, L, dK].
  tensor::Array keys(const tensor::Array& x);
  tensor::Array values(const tensor::Array& x);
  /// Attention of query [B, Lq, d] over projected K, V [B or 1, h, Lk, dK]; a single key row
  /// serves every query row.
  tensor::Array attend(const tensor::Array& query, const tensor::Array& K, const tensor::Array& V,
                       const std::optional<tensor::Array>& mask);

  int nHead, dK;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wQs, wKs, wVs, fc;
};

class FireRedASR2PositionwiseFeedForward : public tensor::nn::Module {
 public:
  FireRedASR2PositionwiseFeedForward(int dModel, int hidden);
  tensor::nn::Child<tensor::nn::Linear> w1, w2;
};

class FireRedASR2DecoderLayer : public tensor::nn::Module {
 public:
  FireRedASR2DecoderLayer(int dModel, int nHead);
  /// x [B, L, d]; with history in `cache` (entry `index`) only the last position is computed
  /// and joined to it. Updates the cache's entries of this layer.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& encoderOutput,
                           const std::optional<tensor::Array>& mask, FireRedASR2DecoderCache& cache,
                           size_t index);

  tensor::nn::Child<tensor::nn::LayerNorm> selfAttnNorm, crossAttnNorm, mlpNorm;
  tensor::nn::Child<FireRedASR2DecoderMultiHeadAttention> selfAttn, crossAttn;
  tensor::nn::Child<FireRedASR2PositionwiseFeedForward> mlp;
};

/// Sinusoids of absolute positions 0 ..< maxLen: [1, maxLen, d].
class FireRedASR2PositionalEncoding {
 public:
  FireRedASR2PositionalEncoding(int dModel, int maxLen);
  /// Rows 0 ..< length; throws std::invalid_argument beyond the table.
  tensor::Array operator()(int length) const;
  int dModel, maxLen;
  tensor::Array pe;
};

class FireRedASR2TransformerDecoder : public tensor::nn::Module {
 public:
  struct Candidate {
    float totalScore;
    int beamIndex;
    int32_t token;
    float tokenScore;
  };

  explicit FireRedASR2TransformerDecoder(const FireRedASR2Config& config);

  /// tokens [B, L] int32 -> (hidden states [B, L, d] after the output norm, the new cache).
  /// Without a cache every position is computed.
  std::pair<tensor::Array, FireRedASR2DecoderCache> forward(
      const tensor::Array& tokens, const tensor::Array& encoderOutput,
      const std::optional<FireRedASR2DecoderCache>& cache);
  /// The logits [B, V] of the last position and the new cache.
  std::pair<tensor::Array, FireRedASR2DecoderCache> decodeStep(
      const tensor::Array& tokens, const tensor::Array& encoderOutput,
      const std::optional<FireRedASR2DecoderCache>& cache);

  /// The best hypothesis for encoder states [1, T', d] (start token left out) and one
  /// probability per returned position. maxLen below 1 allows T' steps; no search runs past
  /// the position table (peMaxlen − 1 steps).
  std::pair<std::vector<int32_t>, std::vector<float>> beamSearch(const tensor::Array& encoderOutput,
                                                                 int beamSize, int maxLen,
                                                                 float softmaxSmoothing,
                                                                 float lengthPenalty,
                                                                 float eosPenalty);
  /// A finished search's value of a row: score / ((n + 5) / 6)^lengthPenalty for n entries other
  /// than the end token (start token included), the score itself for lengthPenalty <= 0.
  static double finalScore(float score, int64_t n, float lengthPenalty);

  int sosID, eosID, padID, nLayers, dModel;
  float scale;
  tensor::nn::Child<tensor::nn::Embedding> tgtWordEmb;
  tensor::nn::List<FireRedASR2DecoderLayer> layerStack;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNormOut;
  tensor::nn::Child<tensor::nn::Linear> tgtWordPrj;
  FireRedASR2PositionalEncoding positionalEncoding;
};

namespace firered {

/// Entry [0, i, j] true when i ≥ j: [1, L, L] boolean.
tensor::Array causalMask(int length);

/// The k largest entries along the last axis, largest first (k clamped to 1 … size), as
/// (values, int32 indices).
std::pair<tensor::Array, tensor::Array> topK(const tensor::Array& x, int k);

}  // namespace firered

}  // namespace corvane

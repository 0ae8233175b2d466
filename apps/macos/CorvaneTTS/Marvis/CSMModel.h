#pragma once

// The CSM network of the Marvis voice: a Llama backbone over positions whose text and audio
// tokens are embedded and summed, a head for codebook 0 of each frame, and a Llama depth decoder
// that predicts the frame's other codebooks one after another through its own caches.

#include <functional>
#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Marvis/CSMLlama.h"
#include "CorvaneTTS/Marvis/CSMModelArgs.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class CSMModel : public tensor::nn::Module {
 public:
  /// Throws UnknownFlavor for a preset name it does not know, std::invalid_argument for sizes it
  /// cannot build.
  explicit CSMModel(const CSMModelArgs& config);

  /// Fresh backbone and decoder caches; generation may start.
  void resetCaches();
  bool cachesAreEnabled() const { return cachesEnabled; }
  /// Tokens [B, T, C] (C - 1 audio columns, then the text column) to [B, T, C, Db]. Ids outside
  /// their tables throw AudioGenerationError.invalidInput: a code at or above V would read the
  /// next codebook's rows.
  tensor::Array embedTokens(const tensor::Array& tokens);
  /// The sampled codes [B, n] of one frame, n = min(maxCodebooks, K) (at least 1). Throws
  /// std::logic_error before resetCaches().
  tensor::Array generateFrame(std::optional<int> maxCodebooks, const tensor::Array& tokens,
                              const tensor::Array& tokenMask, const tensor::Array& inputPos,
                              const std::function<tensor::Array(const tensor::Array&)>& sampler);

  CSMModelArgs args;
  tensor::nn::Child<CSMLlamaModel> backbone;
  tensor::nn::Child<CSMLlamaModel> decoder;
  tensor::nn::Child<tensor::nn::Embedding> text_embeddings;
  tensor::nn::Child<tensor::nn::Embedding> audio_embeddings;
  tensor::nn::Child<tensor::nn::Linear> projection;
  tensor::nn::Child<tensor::nn::Linear> codebook0_head;
  tensor::Array audio_head;
  std::optional<KVCacheList> backboneCache;
  std::optional<KVCacheList> decoderCache;
  bool cachesEnabled = false;
};

/// 0, 1, ..., n - 1 as int32.
tensor::Array csmArange(int n);

}  // namespace corvane

#pragma once

// Granite Speech NAR's acoustic encoder: Granite Speech conformer blocks built non-
// autoregressive, a CTC head at the self-conditioning layer whose posteriors are fed back and
// give each frame a blank probability, a BPE head over blank-weighted pooled windows of the final
// states, and the hidden states the projector concatenates.

#include <vector>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechEncoder.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARConfig.h"

namespace corvane {

/// Hidden states [B, T, D] averaged over windows of `window` frames, each frame weighted by
/// 1 - its blank probability [B, T]; the last window is padded with zero-weight frames, and a
/// window of total weight below 1e-6 pools to about zero: [B, ceil(T / window), D].
tensor::Array poolBPEFrames(const tensor::Array& hidden, const tensor::Array& blankProbabilities,
                            int window);

class GraniteSpeechNAREncoder : public tensor::nn::Module {
 public:
  struct Output {
    /// [B, T, outputDim] of the self-conditioning layer.
    tensor::Array logits;
    /// [B, ceil(T / bpePoolingWindow), bpeOutputDim], in the input's dtype.
    tensor::Array bpeLogits;
    /// One [B, T, hiddenDim] per layer index, in order.
    std::vector<tensor::Array> states;
  };

  /// `config` and the indices are expected to have passed GraniteSpeechNARConfig::validate.
  GraniteSpeechNAREncoder(const GraniteSpeechNAREncoderConfig& config,
                          std::vector<int64_t> layerIndices);
  /// Features [B, T, inputDim].
  Output operator()(const tensor::Array& x);

  GraniteSpeechNAREncoderConfig config;
  std::vector<int64_t> layerIndices;
  tensor::Array attentionDists;
  tensor::nn::Child<tensor::nn::Linear> inputLinear, out, outMid, outBPE;
  tensor::nn::List<GraniteSpeechConformerBlock> layers;
};

}  // namespace corvane

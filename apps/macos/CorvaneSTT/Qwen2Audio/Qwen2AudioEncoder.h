#pragma once

// Qwen2-Audio's audio path: a Whisper-style log-mel front end over a fixed 30 s window, the
// convolution stem and Whisper encoder layers with a computed position table, pair pooling, and
// the projector into the language model's width.

#include <cstdint>

#include "CorvaneSTT/Qwen2Audio/Qwen2AudioConfig.h"
#include "CorvaneSTT/Whisper/WhisperEncoder.h"
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class Qwen2AudioFrontend {
 public:
  /// Throws std::invalid_argument for a mel count or position count outside what the
  /// configuration checks allow.
  Qwen2AudioFrontend(int64_t numMelBins, int64_t maxSourcePositions);

  /// Audio [samples] or [samples, channels] (averaged to mono) -> [1, numMelBins, frames] in
  /// `dtype`, padded with silence or cut to `maxSamples` first. Throws STTError::invalidInput
  /// for empty audio or a rank other than 1 or 2.
  tensor::Array logMelFeatures(const tensor::Array& audio, tensor::Dtype dtype) const;

  int64_t maxSamples;
  tensor::Array window;   // periodic Hann [400]
  tensor::Array filters;  // [201, numMelBins], not area-normalised
};

class Qwen2AudioEncoder : public tensor::nn::Module {
 public:
  explicit Qwen2AudioEncoder(const Qwen2AudioEncoderConfig& config);

  /// Features [B, numMelBins, T] -> [B, T' / 2, dModel] with T' = (T - 1) / 2 + 1. Throws
  /// std::invalid_argument when T' is beyond the position table.
  tensor::Array operator()(const tensor::Array& features);
  /// The position table in the element type of conv1's weight, evaluated.
  void matchPositionsDType();

  Qwen2AudioEncoderConfig config;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
  tensor::nn::List<WhisperEncoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  /// Sinusoids [maxSourcePositions + 1, dModel]; computed, never loaded.
  tensor::Array _positions;
};

class Qwen2AudioProjector : public tensor::nn::Module {
 public:
  Qwen2AudioProjector(int64_t dModel, int64_t hiddenSize);
  tensor::nn::Child<tensor::nn::Linear> linear;
};

}  // namespace corvane

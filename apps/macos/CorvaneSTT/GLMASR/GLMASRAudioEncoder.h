#pragma once

// GLM-ASR's audio tower: a Whisper-style encoder (two convolutions, pre-norm layers whose
// attention turns the first half of each head with rotary positions, or learned positions),
// a layer norm, frames merged in groups and a two-layer GELU projector into the language
// model's width.

#include <optional>
#include <utility>

#include "CorvaneSTT/GLMASR/GLMASRConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class GLMASRWhisperAttention : public tensor::nn::Module {
 public:
  GLMASRWhisperAttention(const GLMASRWhisperConfig& config, bool useRope);
  /// [B, T, d] -> [B, T, d]; no mask.
  tensor::Array operator()(const tensor::Array& x);

  int embedDim, numHeads, headDim;
  float scaling;
  bool useRope;
  bool ropeTraditional;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
};

class GLMASRWhisperEncoderLayer : public tensor::nn::Module {
 public:
  GLMASRWhisperEncoderLayer(const GLMASRWhisperConfig& config, bool useRope);
  tensor::Array operator()(const tensor::Array& x);

  int embedDim;
  tensor::nn::Child<GLMASRWhisperAttention> selfAttn;
  tensor::nn::Child<tensor::nn::LayerNorm> selfAttnLayerNorm;
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class GLMASRWhisperEncoder : public tensor::nn::Module {
 public:
  GLMASRWhisperEncoder(const GLMASRWhisperConfig& config, bool useRope);
  /// Features [B, F, numMelBins] -> [B, (F + 1) / 2, d]. Without rotary positions, more frames
  /// than the position table holds throw std::invalid_argument.
  tensor::Array operator()(const tensor::Array& x);

  GLMASRWhisperConfig config;
  bool useRope;
  tensor::nn::Child<tensor::nn::Conv1d> conv1, conv2;
  tensor::nn::Child<tensor::nn::Embedding> embedPositions;
  tensor::nn::List<GLMASRWhisperEncoderLayer> layers;
};

class AdaptingMLP : public tensor::nn::Module {
 public:
  AdaptingMLP(int input, int intermediate, int output);
  /// fc2(gelu(fc1(x))).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class AudioEncoder : public tensor::nn::Module {
 public:
  explicit AudioEncoder(const GLMASRModelConfig& config);
  /// Mel features [B, F, numMelBins] -> embeddings [B, n, hiddenSize] and n =
  /// min(maxWhisperLength / m, (T − m) / m + 1). Throws STTError::invalidInput when T < m.
  std::pair<tensor::Array, int> operator()(const tensor::Array& features);
  /// Rows 0 and 1 of `audio_bos_eos_token`.
  std::pair<tensor::Array, tensor::Array> getBoaEoaTokens() const;

  GLMASRModelConfig config;
  tensor::nn::Child<GLMASRWhisperEncoder> whisper;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Linear> proj;
  tensor::nn::Child<AdaptingMLP> adapting;
  tensor::nn::Child<tensor::nn::Embedding> audioBosEosToken;
};

}  // namespace corvane

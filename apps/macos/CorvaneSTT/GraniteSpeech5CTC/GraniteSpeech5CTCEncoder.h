#pragma once

// Granite Speech 5 CTC's conformer: macaron blocks whose attention stays inside blocks of
// `contextSize` rows with learned relative positions, gated depthwise convolutions over frozen
// batch statistics, stride-2 blocks that halve the frame rate, and halfway up the stack the
// encoder's own vocabulary distribution fed back into its states.

#include <optional>
#include <vector>

#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Batch normalisation with its stored statistics, computed in float32.
class Granite5EvalBatchNorm : public tensor::nn::Module {
 public:
  explicit Granite5EvalBatchNorm(int channels);
  /// x [..., channels] -> the same shape and type.
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight, bias, runningMean, runningVar;
};

class Granite5FeedForward : public tensor::nn::Module {
 public:
  Granite5FeedForward(int hidden, int intermediate, bool bias);
  /// linear2(SiLU(linear1(x))).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class Granite5Attention : public tensor::nn::Module {
 public:
  explicit Granite5Attention(const GraniteSpeech5CTCEncoderConfig& config);
  /// x [B, T, H] -> [B, T, H]. Rows are padded to whole blocks; padded key rows, and key rows the
  /// mask [B, T] marks false, take no weight.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& distances,
                           const std::optional<tensor::Array>& mask);

  int context, heads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> q, k, v, out;
  tensor::nn::Child<tensor::nn::Embedding> relative;
};

class Granite5Convolution : public tensor::nn::Module {
 public:
  Granite5Convolution(const GraniteSpeech5CTCEncoderConfig& config, int stride);
  /// x [B, T, H] -> [B, T, H], or [B, ⌈T / 2⌉, H] at stride 2; masked rows are zeroed after the
  /// gate.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask);

  int padding;
  tensor::nn::Child<tensor::nn::Linear> first;
  tensor::nn::Child<tensor::nn::Conv1d> depthwise;
  tensor::nn::Child<Granite5EvalBatchNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> last;
};

class Granite5Block : public tensor::nn::Module {
 public:
  Granite5Block(const GraniteSpeech5CTCEncoderConfig& config, bool subsample);
  /// x [B, T, H] -> [B, T, H], or [B, ⌊T / 2⌋, H] from a subsampling block.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& distances,
                           const std::optional<tensor::Array>& mask);

  bool subsample;
  tensor::nn::Child<Granite5FeedForward> ff1, ff2;
  tensor::nn::Child<Granite5Attention> attention;
  tensor::nn::Child<Granite5Convolution> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> normFF1, normAttention, normConv, normFF2, normOut;
};

class GraniteSpeech5CTCEncoder : public tensor::nn::Module {
 public:
  /// `config` must have passed GraniteSpeech5CTCConfig::validate().
  explicit GraniteSpeech5CTCEncoder(const GraniteSpeech5CTCEncoderConfig& config);

  /// What a forward pass passes through, for checking it against a reference.
  struct Trace {
    /// The states after each subsampling block, in order.
    std::vector<tensor::Array> subsampled;
    /// The states once the vocabulary distribution has been fed back.
    std::optional<tensor::Array> conditioned;
  };

  /// features [B, T, 4M] and an optional mask [B, T] (non-zero for real rows) -> states
  /// [B, T', H], T halved (remainder dropped) once per subsampling block.
  tensor::Array operator()(const tensor::Array& features,
                           const std::optional<tensor::Array>& mask = std::nullopt,
                           Trace* trace = nullptr);

  GraniteSpeech5CTCEncoderConfig config;
  /// [C, C] int32, entry [i][j] = i − j + P: the position-table row of each pair in a block.
  tensor::Array distances;
  tensor::nn::Child<tensor::nn::Linear> input;
  tensor::nn::List<Granite5Block> layers;
  tensor::nn::Child<tensor::nn::Linear> out, outMid;
};

}  // namespace corvane

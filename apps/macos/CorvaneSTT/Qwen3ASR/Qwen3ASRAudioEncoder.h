#pragma once

// The windowed audio encoder of Qwen3-ASR: log-mel features cut into chunks of 2 * nWindow
// frames, each downsampled 8 times by three stride-2 convolutions with positions restarting in
// every chunk, then transformer layers whose attention stays inside windows of several
// consecutive chunks, and a two-layer projection to the language model's width. The forced
// aligner and the streaming encoder run it too.

#include <optional>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The fixed sinusoidal table [length, channels]: sines in the first half of the channels,
/// cosines in the second, timescales from 1 to 10000. Not a weight.
class Qwen3ASRSinusoidalPE {
 public:
  /// Throws std::invalid_argument for an odd or too small channel count.
  Qwen3ASRSinusoidalPE(int length, int channels, float maxTimescale = 10000.0f);
  tensor::Array positionalEmbedding;
};

class Qwen3ASRAttention : public tensor::nn::Module {
 public:
  explicit Qwen3ASRAttention(const Qwen3AudioEncoderConfig& config);
  /// Full attention over x [B, L, dModel], limited by `mask` when given.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int embedDim;
  int numHeads;
  int headDim;
  float scaling;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
};

class Qwen3ASRAudioEncoderLayer : public tensor::nn::Module {
 public:
  explicit Qwen3ASRAudioEncoderLayer(const Qwen3AudioEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int embedDim;
  tensor::nn::Child<Qwen3ASRAttention> selfAttn;
  tensor::nn::Child<tensor::nn::LayerNorm> selfAttnLayerNorm;
  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class Qwen3ASRAudioEncoder : public tensor::nn::Module {
 public:
  /// Most chunks in one convolution batch and equal-length windows in one layer batch.
  static constexpr int kMaxChunksPerBatch = 128;
  static constexpr int kMaxWindowsPerBatch = 256;

  /// `config` is expected to have passed validate(); an odd dModel or one that the heads do not
  /// divide throws std::invalid_argument.
  explicit Qwen3ASRAudioEncoder(const Qwen3AudioEncoderConfig& config);

  /// Features [B, numMelBins, T] and an optional mask [B, T] (a sample uses its first s frames,
  /// s being its row's sum) -> [N, outputDim]: every sample's rows, sample after sample.
  tensor::Array operator()(const tensor::Array& features,
                           const std::optional<tensor::Array>& featureAttentionMask = std::nullopt);
  /// One sample's features [T, numMelBins] -> [N, outputDim], attending over all N rows at once.
  tensor::Array encodeSingleWindow(const tensor::Array& features);
  /// Rows a sample of the given frame counts yields (int32, same shape), from this encoder's
  /// chunk length.
  tensor::Array featureOutputLengths(const tensor::Array& frames) const;
  /// The same for one count.
  int64_t featureOutputLength(int64_t frames) const;

  Qwen3AudioEncoderConfig config;
  int nWindow;
  int nWindowInfer;
  tensor::nn::Child<tensor::nn::Conv2d> conv2d1, conv2d2, conv2d3;
  tensor::nn::Child<tensor::nn::Linear> convOut;
  tensor::nn::List<Qwen3ASRAudioEncoderLayer> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> lnPost;
  tensor::nn::Child<tensor::nn::Linear> proj1, proj2;
  Qwen3ASRSinusoidalPE positionalEmbedding;

 private:
  /// Chunks [n, M, chunk] -> [n, T', dModel] with positions, evaluated.
  tensor::Array convolve(const std::vector<tensor::Array>& chunks);
  /// Chunks of one sample's frames [M, s] (padded to the chunk length) and their kept rows.
  void cut(const tensor::Array& sample, std::vector<tensor::Array>& chunks,
           std::vector<int>& rows) const;
  /// The kept rows of every chunk, in chunk order: [N, dModel].
  tensor::Array frontEnd(const std::vector<tensor::Array>& chunks, const std::vector<int>& rows);
  tensor::Array tail(const tensor::Array& h);
};

}  // namespace corvane

#pragma once

// The layers of the Fish S1 DAC codec, channels-first [batch, channels, time] with weights in the
// checkpoint's torch layout: convolutions and their weight-normalised and causal forms, Snake,
// the windowed causal transformer, the ConvNeXt block, the quantizers and the two stacks.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Failures of the Fish S1 DAC codec, domain "FishS1DAC": code 1 an invalid repository id, 2 a
/// folder without weights, 3 codes or arguments the codec refuses (the message says which).
class FishS1DACError : public std::runtime_error {
 public:
  enum class Code { invalidRepository = 1, weightsNotFound = 2, invalidInput = 3 };
  FishS1DACError(Code code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "FishS1DAC"; }
  int code() const { return static_cast<int>(code_); }

 private:
  Code code_;
};

/// The settings of one Fish S1 transformer stack.
struct FishS1DACModelArgs {
  /// An nLocalHeads of -1 stands for nHead.
  FishS1DACModelArgs(int blockSize = 2048, int nLayer = 8, int nHead = 8, int dim = 512,
                     int intermediateSize = 1536, int nLocalHeads = -1, int headDim = 64,
                     double ropeBase = 10000.0, float normEps = 1e-5f, bool channelsFirst = true,
                     std::string posEmbedType = "rope");
  int blockSize, nLayer, nHead, dim, intermediateSize, nLocalHeads, headDim;
  double ropeBase;
  float normEps;
  bool channelsFirst;
  std::string posEmbedType;
};

/// (nLayer, nHead, dim, intermediateSize) -> the settings of an encoder transformer stage.
using FishS1TransformerConfigFactory = std::function<FishS1DACModelArgs(int, int, int, int)>;

class FishS1Identity : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override { return x; }
};

class FishS1Conv1dTorch : public tensor::nn::UnaryLayer {
 public:
  FishS1Conv1dTorch(int inChannels, int outChannels, int kernelSize, int stride, int padding,
                    int dilation, int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight;  // [out, in / groups, k]
  std::optional<tensor::Array> bias;
  int stride, padding, dilation, groups, kernelSize;
};

class FishS1ConvTranspose1dTorch : public tensor::nn::UnaryLayer {
 public:
  FishS1ConvTranspose1dTorch(int inChannels, int outChannels, int kernelSize, int stride,
                             int padding, int dilation, int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight;  // [in, out / groups, k]
  std::optional<tensor::Array> bias;
  int stride, padding, dilation, groups, kernelSize, outputPadding;
};

/// g x v / (|v| over every axis but the first + 1e-12).
tensor::Array fishS1WeightNorm(const tensor::Array& g, const tensor::Array& v);

class FishS1WNConv1d : public tensor::nn::UnaryLayer {
 public:
  FishS1WNConv1d(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0,
                 int dilation = 1, int groups = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
  int stride, padding, dilation, groups, kernelSize;
};

class FishS1WNConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  FishS1WNConvTranspose1d(int inChannels, int outChannels, int kernelSize, int stride = 1,
                          int padding = 0, int dilation = 1, int groups = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
  int stride, padding, dilation, groups, kernelSize, outputPadding;
};

/// Pads span - stride frames before and what completes the last window after.
class FishS1CausalConvNet : public tensor::nn::UnaryLayer {
 public:
  FishS1CausalConvNet(int inChannels, int outChannels, int kernelSize, int dilation, int stride,
                      int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<FishS1Conv1dTorch> conv;
  int stride, kernelSize, padding;
};

/// Trims kernelSize - stride frames from the end.
class FishS1CausalTransConvNet : public tensor::nn::UnaryLayer {
 public:
  FishS1CausalTransConvNet(int inChannels, int outChannels, int kernelSize, int dilation,
                           int stride, int groups, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<FishS1ConvTranspose1dTorch> conv;
  int stride, kernelSize;
};

/// The causal convolution of a weight-normalised weight computed at the call; only `weight_g`,
/// `weight_v` and `bias` are parameters.
class FishS1CausalWNConv1d : public tensor::nn::UnaryLayer {
 public:
  FishS1CausalWNConv1d(int inChannels, int outChannels, int kernelSize, int stride = 1,
                       int padding = 0, int dilation = 1, int groups = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
  int stride, dilation, groups, span;
};

class FishS1CausalWNConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  FishS1CausalWNConvTranspose1d(int inChannels, int outChannels, int kernelSize, int stride = 1,
                                int padding = 0, int dilation = 1, int groups = 1,
                                bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
  int stride, dilation, groups, kernelSize, outputPadding;
};

class FishS1Snake1d : public tensor::nn::UnaryLayer {
 public:
  explicit FishS1Snake1d(int channels);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array alpha;
};

class FishS1TFRMSNorm : public tensor::nn::UnaryLayer {
 public:
  FishS1TFRMSNorm(int dim, float eps);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight;
  float eps;
};

class FishS1LayerScale : public tensor::nn::UnaryLayer {
 public:
  FishS1LayerScale(int dim, float initValues);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array gamma;
};

class FishS1Attention : public tensor::nn::Module {
 public:
  explicit FishS1Attention(const FishS1DACModelArgs& config);
  /// x [B, T, dim]; rotary rows from position 0 when `rope`; `window` limits each frame to
  /// itself and the window - 1 before it (none: every earlier frame).
  tensor::Array operator()(const tensor::Array& x, bool rope, std::optional<int> window);
  tensor::nn::Child<tensor::nn::Linear> wqkv, wo;
  int nHead, headDim, nLocalHeads;
  std::string posEmbedType;
  double ropeBase;
};

class FishS1FeedForward : public tensor::nn::UnaryLayer {
 public:
  explicit FishS1FeedForward(const FishS1DACModelArgs& config);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Linear> w1, w3, w2;
};

class FishS1TransformerBlock : public tensor::nn::Module {
 public:
  explicit FishS1TransformerBlock(const FishS1DACModelArgs& config);
  tensor::Array operator()(const tensor::Array& x, bool rope, std::optional<int> window);
  tensor::nn::Child<FishS1Attention> attention;
  tensor::nn::Child<FishS1FeedForward> feedForward;
  tensor::nn::Child<FishS1TFRMSNorm> ffnNorm, attentionNorm;
  tensor::nn::Child<FishS1LayerScale> attentionLayerScale, ffnLayerScale;
};

/// The causal transformer [B, T, dim] -> [B, T, dim]. Throws std::invalid_argument for a
/// sequence longer than blockSize with rotary positions.
class FishS1Transformer : public tensor::nn::UnaryLayer {
 public:
  explicit FishS1Transformer(const FishS1DACModelArgs& config);
  tensor::Array operator()(const tensor::Array& x) override;
  FishS1DACModelArgs config;
  tensor::nn::List<FishS1TransformerBlock> layers;
  tensor::nn::Child<FishS1TFRMSNorm> norm;

 protected:
  tensor::Array runLayers(const tensor::Array& x, std::optional<int> window);
};

/// The transformer with input and output projections and attention over a causal window, in
/// the channels-first layout when the settings say so. The window is a band of the attention
/// kernel, never a [T, T] mask.
class FishS1WindowLimitedTransformer : public FishS1Transformer {
 public:
  FishS1WindowLimitedTransformer(const FishS1DACModelArgs& config, int inputDim,
                                 std::optional<int> windowSize, bool causal);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::UnaryLayer> lookAheadConv, inputProj, outputProj;
  std::optional<int> windowSize;
  bool causal;
  bool channelsFirst;
};

class FishS1ConvNeXtBlock : public tensor::nn::UnaryLayer {
 public:
  FishS1ConvNeXtBlock(int dim, float layerScaleInitValue = 1e-6f, float mlpRatio = 4.0f,
                      int kernelSize = 7, int dilation = 1);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<FishS1CausalConvNet> dwconv;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> pwconv1, pwconv2;
  std::optional<tensor::Array> gamma;
};

class FishS1VectorQuantize : public tensor::nn::Module {
 public:
  FishS1VectorQuantize(int inputDim, int codebookSize, int codebookDim);
  /// (zQ, indices, zE) of z [B, inputDim, T].
  struct Result {
    tensor::Array zQ, commitmentLoss, codebookLoss, indices, zE;
  };
  Result operator()(const tensor::Array& z);
  std::pair<tensor::Array, tensor::Array> decodeLatents(const tensor::Array& zE) const;
  tensor::Array decodeCode(const tensor::Array& indices) const;
  int codebookSize, codebookDim;
  tensor::nn::Child<FishS1WNConv1d> inProj, outProj;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
};

class FishS1ResidualVectorQuantize : public tensor::nn::Module {
 public:
  FishS1ResidualVectorQuantize(int inputDim, int nCodebooks, int codebookSize, int codebookDim);
  struct Result {
    tensor::Array zQ, codes, latents, commitmentLoss, codebookLoss;
  };
  /// Throws std::invalid_argument for nQuantizers of 0 or less.
  Result operator()(const tensor::Array& z, std::optional<int> nQuantizers = std::nullopt);
  /// Codes [B, n, T] -> (zQ, latents). Throws FishS1DACError (code 3), naming level, position
  /// and value, for more streams than codebooks and for a code outside its codebook.
  std::pair<tensor::Array, tensor::Array> fromCodes(const tensor::Array& codes);
  int nCodebooks;
  std::vector<int> codebookDim;
  int codebookSize;
  tensor::nn::List<FishS1VectorQuantize> quantizers;
};

class FishS1DownsampleStage : public tensor::nn::UnaryLayer {
 public:
  FishS1DownsampleStage(int inputDim, int outputDim, int factor);
  tensor::Array operator()(const tensor::Array& x) override { return (*block)((*conv)(x)); }
  tensor::nn::Child<FishS1CausalConvNet> conv;
  tensor::nn::Child<FishS1ConvNeXtBlock> block;
};

class FishS1UpsampleStage : public tensor::nn::UnaryLayer {
 public:
  FishS1UpsampleStage(int inputDim, int outputDim, int factor);
  tensor::Array operator()(const tensor::Array& x) override { return (*block)((*conv)(x)); }
  tensor::nn::Child<FishS1CausalTransConvNet> conv;
  tensor::nn::Child<FishS1ConvNeXtBlock> block;
};

struct FishS1VQResult {
  tensor::Array z, codes, latents, codebookLoss, commitmentLoss;
};

class FishS1DownsampleResidualVectorQuantize : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument when downsampleDims has fewer entries than the factors or a
  /// last entry other than inputDim (the residual chains work at inputDim).
  FishS1DownsampleResidualVectorQuantize(int inputDim, int nCodebooks, int codebookDim,
                                         int codebookSize, int semanticCodebookSize,
                                         const std::vector<int>& downsampleFactor,
                                         const std::optional<std::vector<int>>& downsampleDims,
                                         std::shared_ptr<tensor::nn::UnaryLayer> preModule,
                                         std::shared_ptr<tensor::nn::UnaryLayer> postModule);
  FishS1VQResult operator()(const tensor::Array& z, std::optional<int> nQuantizers = std::nullopt);
  /// Codes [B, 1 + n, T'] -> the up-sampled latent. Throws FishS1DACError (code 3) for codes
  /// outside their codebooks and for more streams than 1 + nCodebooks.
  tensor::Array decode(const tensor::Array& codes);
  /// The quantized latent of codes at the code rate (semantic plus residual).
  tensor::Array latentFromCodes(const tensor::Array& codes);
  /// postModule, then the up-sampling stages.
  tensor::Array upsampleLatent(const tensor::Array& zq);

  int nCodebooks, codebookDim, codebookSize, semanticCodebookSize;
  std::vector<int> downsampleFactor;
  tensor::nn::Child<FishS1ResidualVectorQuantize> semanticQuantizer, quantizer;
  tensor::nn::List<FishS1DownsampleStage> downsample;
  tensor::nn::List<FishS1UpsampleStage> upsample;
  tensor::nn::Child<tensor::nn::UnaryLayer> preModule, postModule;
};

class FishS1ResidualUnit : public tensor::nn::UnaryLayer {
 public:
  FishS1ResidualUnit(int dim, int dilation, bool causal);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> block;
  bool causal;
};

class FishS1EncoderBlock : public tensor::nn::UnaryLayer {
 public:
  FishS1EncoderBlock(int dim, int stride, bool causal, int nTransformerLayers,
                     const FishS1TransformerConfigFactory& transformerConfigFactory);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

class FishS1Encoder : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument when the two lists differ in length.
  FishS1Encoder(int dModel, const std::vector<int>& strides, int dLatent,
                const std::vector<int>& nTransformerLayers,
                const FishS1TransformerConfigFactory& transformerConfigFactory, bool causal);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> block;
  int encDim;
};

class FishS1DecoderBlock : public tensor::nn::UnaryLayer {
 public:
  FishS1DecoderBlock(int inputDim, int outputDim, int stride, bool causal);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> block;
};

class FishS1Decoder : public tensor::nn::UnaryLayer {
 public:
  FishS1Decoder(int inputChannel, int channels, const std::vector<int>& rates, int dOut, bool causal);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> model;
};

}  // namespace corvane

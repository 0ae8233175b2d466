#pragma once

// The Encodec configuration and the blocks of its encoder, decoder and residual quantizer. Every
// activation is channels-last, [batch, time, channels].

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/NN/Conv.h"
#include "Tensor/NN/LSTM.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Failures of the Encodec codec: domain "Encodec"; code 1 an invalid repository id, 2 an
/// argument or input the codec refuses (the message says which).
class EncodecError : public std::runtime_error {
 public:
  enum class Code { invalidRepository = 1, invalidInput = 2 };
  EncodecError(Code code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "Encodec"; }
  int code() const { return static_cast<int>(code_); }

 private:
  Code code_;
};

struct EncodecConfig {
  std::string modelType = "encodec";
  int audioChannels = 1;
  int numFilters = 32;
  int kernelSize = 7;
  int numResidualLayers = 1;
  int dilationGrowthRate = 2;
  int codebookSize = 1024;
  int codebookDim = 128;
  int hiddenSize = 128;
  int numLstmLayers = 2;
  int residualKernelSize = 3;
  bool useCausalConv = true;
  bool normalize = false;
  std::string padMode = "reflect";
  std::string normType = "weight_norm";
  int lastKernelSize = 7;
  float trimRightRatio = 1.0f;
  int compress = 2;
  std::vector<int> upsamplingRatios{8, 5, 4, 2};
  std::vector<float> targetBandwidths{1.5f, 3.0f, 6.0f, 12.0f, 24.0f};
  int samplingRate = 24000;
  std::optional<float> chunkLengthS;
  std::optional<float> overlap;
  bool useConvShortcut = true;

  /// Every key optional, null as absent. Throws DecodingError for a mistyped value and, naming
  /// the key, for a value the codec cannot run with (see validate()).
  static EncodecConfig fromJSON(const nlohmann::json& json);
  /// Every key in declaration order; "chunk_length_s" and "overlap" only when set.
  std::string toJSON() const;
  /// Refuses (DecodingError, dataCorrupted, naming the key) sizes that are not positive or so
  /// large that a shape product could overflow, a hidden size other than the codebook width, a
  /// chunk duration that is not positive and finite and an overlap outside [0, 1).
  void validate() const;

  /// The product of the upsampling ratios.
  int hopLength() const;
};

/// Pads [B, T, C] along time: "reflect" mirrors without the edge sample, indices clamped so a
/// short input repeats its edges; any other mode pads zeros.
tensor::Array pad1d(const tensor::Array& x, int left, int right, const std::string& mode);

class ELU : public tensor::nn::UnaryLayer {
 public:
  explicit ELU(float alpha = 1.0f) : alpha(alpha) {}
  tensor::Array operator()(const tensor::Array& x) override;
  float alpha;
};

class EncodecIdentity : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override { return x; }
};

class EncodecConv1d : public tensor::nn::UnaryLayer {
 public:
  EncodecConv1d(const EncodecConfig& config, int inChannels, int outChannels, int kernelSize,
                int stride = 1, int dilation = 1);
  tensor::Array operator()(const tensor::Array& x) override;
  /// Samples added on the right so that the last stride window is complete.
  int extraPaddingForConv1d(const tensor::Array& x) const;

  bool causal;
  std::string padMode;
  std::string normType;
  int stride;
  int kernelSizeEffective;
  int paddingTotal;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
  tensor::nn::Child<tensor::nn::GroupNorm> norm;
};

class EncodecBaseConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  EncodecBaseConvTranspose1d(int inputChannels, int outputChannels, int kernelSize, int stride,
                             int padding, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weight;
  std::optional<tensor::Array> biasParam;
  int inChannels, outChannels, kernelSize, strideVal, paddingVal;
};

class EncodecConvTranspose1dLayer : public tensor::nn::UnaryLayer {
 public:
  EncodecConvTranspose1dLayer(const EncodecConfig& config, int inChannels, int outChannels,
                              int kernelSize, int stride);
  tensor::Array operator()(const tensor::Array& x) override;

  bool causal;
  float trimRightRatio;
  std::string normType;
  int paddingTotal;
  tensor::nn::Child<EncodecBaseConvTranspose1d> conv;
  tensor::nn::Child<tensor::nn::GroupNorm> norm;
};

/// The LSTM with its own keys `Wx`, `Wh` and `bias`, gates i, f, g, o.
class EncodecLSTM : public tensor::nn::LSTM {
 public:
  EncodecLSTM(int inputSize, int hiddenSize, bool bias);
  /// The hidden state of every step, [B, T, H].
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& hidden = std::nullopt,
                           const std::optional<tensor::Array>& cell = std::nullopt);
  int hiddenSize;
};

class EncodecLSTMBlock : public tensor::nn::UnaryLayer {
 public:
  EncodecLSTMBlock(const EncodecConfig& config, int dimension);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<EncodecLSTM> lstm;
};

class EncodecResnetBlock : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument unless there are two dilations and `compress` is positive.
  EncodecResnetBlock(const EncodecConfig& config, int dim, const std::vector<int>& dilations);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> block;
  tensor::nn::Child<tensor::nn::UnaryLayer> shortcut;
};

class EncodecEncoder : public tensor::nn::UnaryLayer {
 public:
  explicit EncodecEncoder(const EncodecConfig& config);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class EncodecDecoder : public tensor::nn::UnaryLayer {
 public:
  explicit EncodecDecoder(const EncodecConfig& config);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::List<tensor::nn::UnaryLayer> layers;
};

class EncodecEuclideanCodebook : public tensor::nn::Module {
 public:
  explicit EncodecEuclideanCodebook(const EncodecConfig& config);
  /// [N, D] -> N nearest indices.
  tensor::Array quantize(const tensor::Array& x) const;
  /// [..., D] -> [...] indices.
  tensor::Array encode(const tensor::Array& x) const;
  /// Indices of any shape -> rows of `embed`; the caller has checked them.
  tensor::Array decode(const tensor::Array& codes) const;
  tensor::Array embed;
};

class EncodecVectorQuantization : public tensor::nn::Module {
 public:
  explicit EncodecVectorQuantization(const EncodecConfig& config);
  tensor::Array encode(const tensor::Array& x) const { return codebook->encode(x); }
  tensor::Array decode(const tensor::Array& codes) const { return codebook->decode(codes); }
  tensor::nn::Child<EncodecEuclideanCodebook> codebook;
};

class EncodecResidualVectorQuantizer : public tensor::nn::Module {
 public:
  explicit EncodecResidualVectorQuantizer(const EncodecConfig& config);
  /// Levels for a bandwidth in kbps: all of them for none, 0 or less; at least 1; not capped.
  int getNumQuantizersForBandwidth(std::optional<float> bandwidth) const;
  /// Latents [B, T, D] -> codes [B, n, T]. Throws EncodecError for a bandwidth asking for more
  /// levels than there are.
  tensor::Array encode(const tensor::Array& x, std::optional<float> bandwidth) const;
  /// Codes [B, n, T] -> latents [B, T, D]. Throws EncodecError, naming the level, position and
  /// value, for a code outside the codebook and for more levels than there are.
  tensor::Array decode(const tensor::Array& codes) const;

  int codebookSize;
  int frameRate;
  int numQuantizers;
  tensor::nn::List<EncodecVectorQuantization> layers;
};

}  // namespace corvane

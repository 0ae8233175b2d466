#pragma once

// The Wav2Vec2 network: strided convolutions over raw samples, a projection to the transformer
// width, a grouped positional convolution and post-norm or pre-norm ("stable") transformer
// layers, the latter with optional per-language bottleneck adapters.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Config.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Exact GELU, equal to tensor::nn::gelu, holding fewer intermediates at once.
tensor::Array wav2vec2Gelu(const tensor::Array& x);
/// ReLU for "relu", SiLU for "silu" and "swish" (any case), exact GELU for everything else.
tensor::Array wav2vec2Activation(const std::string& name, const tensor::Array& x);

/// The norm after a feature convolution, on [B, T, C]: over the channels (`layer`), or over
/// each group's time steps and channels together (`group`), then the affine weight and bias.
class Wav2Vec2STTConvNorm : public tensor::nn::Module {
 public:
  enum class Kind { layer, group };
  Wav2Vec2STTConvNorm(Kind kind, int groupCount, int dimensions, float eps);
  tensor::Array operator()(const tensor::Array& x);

  Kind kind;
  int groupCount, dimensions;
  float eps;
  tensor::Array weight, bias;
};

class Wav2Vec2STTConvLayer : public tensor::nn::Module {
 public:
  Wav2Vec2STTConvLayer(const Wav2Vec2STTConfig& config, int layerId,
                       std::optional<Wav2Vec2STTConvNorm::Kind> norm);
  /// [B, T, C] -> [B, T', C'] (channels last; the activation commutes with the layout).
  tensor::Array operator()(const tensor::Array& x);

  std::string activation;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
  tensor::nn::Child<Wav2Vec2STTConvNorm> norm;
};

class Wav2Vec2STTFeatureExtractor : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTFeatureExtractor(const Wav2Vec2STTConfig& config);
  /// Samples [T] or [B, T] -> [B, C, T'], floor((T − kernel) / stride) + 1 frames per layer.
  tensor::Array operator()(const tensor::Array& samples);

  tensor::nn::List<Wav2Vec2STTConvLayer> convLayers;
};

class Wav2Vec2STTFeatureProjection : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTFeatureProjection(const Wav2Vec2STTConfig& config);
  /// [B, T', C] -> (projected [B, T', hiddenSize], normalised features [B, T', C]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& features);

  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Linear> projection;
  tensor::nn::Child<tensor::nn::Dropout> dropout;
};

class Wav2Vec2STTPositionalConvEmbedding : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTPositionalConvEmbedding(const Wav2Vec2STTConfig& config);
  /// GELU of the grouped convolution, the extra frame of an even kernel dropped: [B, T, H].
  tensor::Array operator()(const tensor::Array& x);

  bool removeLast;
  tensor::nn::Child<tensor::nn::Conv1d> conv;
};

class Wav2Vec2STTAttention : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTAttention(const Wav2Vec2STTConfig& config);
  /// Every frame attends to every frame unless a mask is given.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  int numHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> kProj, vProj, qProj, outProj;
};

class Wav2Vec2STTFeedForward : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTFeedForward(const Wav2Vec2STTConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  std::string hiddenAct;
  tensor::nn::Child<tensor::nn::Linear> intermediateDense;
  tensor::nn::Child<tensor::nn::Dropout> intermediateDropout;
  tensor::nn::Child<tensor::nn::Linear> outputDense;
  tensor::nn::Child<tensor::nn::Dropout> outputDropout;
};

/// linear2(ReLU(linear1(norm(x)))); the layer adds the residual.
class Wav2Vec2STTAttnAdapterLayer : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTAttnAdapterLayer(const Wav2Vec2STTConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class Wav2Vec2STTEncoderLayer : public tensor::nn::Module {
 public:
  /// An adapter only in the pre-norm form with an adapter width.
  explicit Wav2Vec2STTEncoderLayer(const Wav2Vec2STTConfig& config);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  bool stableLayerNorm;
  tensor::nn::Child<Wav2Vec2STTAttention> attention;
  tensor::nn::Child<tensor::nn::Dropout> dropout;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<Wav2Vec2STTFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
  tensor::nn::Child<Wav2Vec2STTAttnAdapterLayer> adapterLayer;
};

class Wav2Vec2STTEncoder : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTEncoder(const Wav2Vec2STTConfig& config);
  /// Post-norm: the norm before the first layer; pre-norm: after the last.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  bool stableLayerNorm;
  tensor::nn::Child<Wav2Vec2STTPositionalConvEmbedding> posConvEmbed;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Dropout> dropout;
  tensor::nn::List<Wav2Vec2STTEncoderLayer> layers;
};

class Wav2Vec2STTModel : public tensor::nn::Module {
 public:
  explicit Wav2Vec2STTModel(const Wav2Vec2STTConfig& config);
  /// Normalised samples [T] or [B, T] -> (encoder output [B, T', H], normalised convolution
  /// features [B, T', C]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& samples);

  using Weights = std::map<std::string, tensor::Array>;
  /// Drops the quantizer, "project_" and masking tensors, renames the weight-norm pair, turns
  /// [out, in, kernel] convolution weights into [out, kernel, in] and folds the positional
  /// pair into one weight (dropped when only one half is there). With `keepPrefix` the
  /// "wav2vec2." prefix and the head stay; without, both go.
  static Weights sanitize(const Weights& weights, bool keepPrefix);
  static Weights sanitize(const Weights& weights) { return sanitize(weights, false); }

  Wav2Vec2STTConfig config;
  tensor::nn::Child<Wav2Vec2STTFeatureExtractor> featureExtractor;
  tensor::nn::Child<Wav2Vec2STTFeatureProjection> featureProjection;
  tensor::nn::Child<Wav2Vec2STTEncoder> encoder;
};

}  // namespace corvane

#pragma once

// The BiCodec's semantic path: the feature encoder (wav2vec2 features to the semantic latent),
// the factorized quantizer (latent to nearest-code ids and back) and the feature decoder
// (quantized latent under the speaker condition to the wave generator's input).

#include <optional>
#include <vector>

#include "CorvaneCodecs/Vocos/VocosBackbone.h"
#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// Multiplies by 3; frames are never resampled.
class SparkSamplingBlock : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override;
};

/// One sampling stage, [sampling block, two-block backbone], keyed "0" and "1" like the
/// checkpoint's nested list.
class SparkSamplingStage : public tensor::nn::Module {
 public:
  SparkSamplingStage(int dim, int intermediateDim);
  /// Channels last [B, T, dim].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<SparkSamplingBlock> sampling;
  tensor::nn::Child<vocos::VocosBackbone> backbone;
};

class SparkFeatEncoder : public tensor::nn::Module {
 public:
  SparkFeatEncoder(int inputChannels, int vocosDim, int vocosIntermediateDim, int vocosNumLayers,
                   int outChannels, const std::vector<int>& sampleRatios);
  /// [B, inputChannels, T] -> [B, outChannels, T].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<vocos::VocosBackbone> encoder;
  tensor::nn::List<SparkSamplingStage> downsample;
  tensor::nn::Child<tensor::nn::Linear> project;
};

class SparkFeatDecoder : public tensor::nn::Module {
 public:
  SparkFeatDecoder(int inputChannels, int vocosDim, int vocosIntermediateDim, int vocosNumLayers,
                   int outChannels, std::optional<int> conditionDim,
                   const std::vector<int>& sampleRatios, bool useTanhAtFinal);
  /// [B, inputChannels, T] and the condition [B, conditionDim] -> [B, outChannels, T].
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& condition = std::nullopt);

  tensor::nn::Child<tensor::nn::Linear> linearPre;
  tensor::nn::List<SparkSamplingStage> downsample;
  tensor::nn::Child<vocos::VocosBackbone> vocosBackbone;
  tensor::nn::Child<tensor::nn::Linear> linear;
  bool useTanhAtFinal;
};

class SparkFactorizedVectorQuantize : public tensor::nn::Module {
 public:
  SparkFactorizedVectorQuantize(int inputDim, int codebookSize, int codebookDim);
  /// Latent [B, inputDim, T] -> ids [B, T].
  tensor::Array tokenize(const tensor::Array& z);
  /// Ids [B, T] -> quantized latent [B, T, inputDim], channels last.
  tensor::Array detokenize(const tensor::Array& ids);
  /// Projected latent [B, T, codebookDim] -> the ids of the nearest normalised codes [B, T].
  tensor::Array nearestCodeIndices(const tensor::Array& e);

  int inputDim, codebookSize, codebookDim;
  tensor::nn::Child<WeightNormedConv> inProject;
  tensor::nn::Child<WeightNormedConv> outProject;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
};

}  // namespace corvane

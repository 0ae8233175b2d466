#pragma once

// Granite Speech NAR's windowed Q-Former: the selected encoder states normed per layer and
// projected, cut into windows of blockSize frames, and per window blockSize / downsampleRate
// queries (each seeded with the mean of its frames) that read only their window through
// pre-norm cross attention and a pre-norm MLP, then projected to the editor's width.

#include <vector>

#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class GraniteSpeechNARCrossAttention : public tensor::nn::Module {
 public:
  explicit GraniteSpeechNARCrossAttention(const GraniteSpeechNARProjectorConfig& config);
  /// Queries [N, Lq, H] over states [N, Lk, H], unmasked -> [N, Lq, H] in the queries' dtype.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& states);

  int numHeads, headDim;
  tensor::nn::Child<tensor::nn::Linear> q, k, v, out;
};

class GraniteSpeechNARProjectorMLP : public tensor::nn::UnaryLayer {
 public:
  explicit GraniteSpeechNARProjectorMLP(const GraniteSpeechNARProjectorConfig& config);
  /// fc2(SiLU(fc1(x))).
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> fc1, fc2;
};

class GraniteSpeechNARProjectorLayer : public tensor::nn::Module {
 public:
  explicit GraniteSpeechNARProjectorLayer(const GraniteSpeechNARProjectorConfig& config);
  /// r + attention(norm(r), s), then the same with the MLP; in r's dtype.
  tensor::Array operator()(const tensor::Array& r, const tensor::Array& s);

  tensor::nn::Child<tensor::nn::LayerNorm> attentionNorm, mlpNorm;
  tensor::nn::Child<GraniteSpeechNARCrossAttention> crossAttention;
  tensor::nn::Child<GraniteSpeechNARProjectorMLP> mlp;
};

class GraniteSpeechNARQFormer : public tensor::nn::Module {
 public:
  explicit GraniteSpeechNARQFormer(const GraniteSpeechNARProjectorConfig& config);
  /// Queries [N, nq, H] through every layer over the same window states [N, blockSize, H].
  tensor::Array operator()(const tensor::Array& queries, const tensor::Array& encoderStates);

  tensor::nn::List<GraniteSpeechNARProjectorLayer> layers;
};

class GraniteSpeechNARProjector : public tensor::nn::Module {
 public:
  /// `config` is expected to have passed GraniteSpeechNARConfig::validate.
  explicit GraniteSpeechNARProjector(const GraniteSpeechNARProjectorConfig& config);
  /// States [B, T, numEncoderLayers · encoderDim] -> [B, ceil(T / blockSize) · nq, llmDim] in
  /// the input's dtype; the last window is padded with zero frames, which are not masked.
  tensor::Array operator()(const tensor::Array& x);

  GraniteSpeechNARProjectorConfig config;
  tensor::nn::List<tensor::nn::LayerNorm> layerNorms;
  tensor::nn::Child<tensor::nn::Linear> layerProjector;
  tensor::Array query, windowPositions;
  tensor::nn::Child<GraniteSpeechNARQFormer> qformer;
  tensor::nn::Child<tensor::nn::LayerNorm> outNorm;
  tensor::nn::Child<tensor::nn::Linear> outLinear;
};

}  // namespace corvane

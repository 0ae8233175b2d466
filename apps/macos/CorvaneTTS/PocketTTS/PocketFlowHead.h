#pragma once

// The velocity network of the PocketTTS flow model: a residual MLP whose blocks are modulated by
// adaptive layer norm from two time embeddings and the transformer's conditioning vector.

#include <string>

#include "CorvaneTTS/PocketTTS/PocketTransformer.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

class PocketRMSNorm : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for a mode other than "rms" and "rms_var".
  PocketRMSNorm(int dim, float eps, const std::string& mode);
  tensor::Array operator()(const tensor::Array& x) override;

  float eps;
  std::string mode;
  tensor::Array alpha;
};

class PocketTimestepEmbedder : public tensor::nn::Module {
 public:
  PocketTimestepEmbedder(int hiddenSize, int frequencyEmbeddingSize, double maxPeriod,
                         const std::string& timeRmsNorm);
  /// t [B] or [B, 1] -> [B, hidden].
  tensor::Array operator()(const tensor::Array& t);

  int frequencyEmbeddingSize;
  tensor::Array freqs;
  tensor::nn::List<tensor::nn::UnaryLayer> mlp;
};

class PocketResBlock : public tensor::nn::Module {
 public:
  explicit PocketResBlock(int channels);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& y);

  tensor::nn::Child<PocketLayerNorm> in_ln;
  tensor::nn::List<tensor::nn::UnaryLayer> mlp;
  tensor::nn::List<tensor::nn::UnaryLayer> adaLN_modulation;
};

class PocketFinalLayer : public tensor::nn::Module {
 public:
  PocketFinalLayer(int modelChannels, int outChannels);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& c);

  tensor::nn::Child<PocketLayerNorm> norm_final;
  tensor::nn::Child<tensor::nn::Linear> linear;
  tensor::nn::List<tensor::nn::UnaryLayer> adaLN_modulation;
};

class SimpleMLPAdaLN : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for a time-condition count of 1 or below 0, a negative block
  /// count or an unknown norm mode. Other counts than 2 build, but their forward throws.
  SimpleMLPAdaLN(int inChannels, int modelChannels, int outChannels, int condChannels,
                 int numResBlocks, int numTimeConds, const std::string& timeRmsNorm);
  /// Velocity [B, out] of latent x [B, in] at times s, t ([B, 1]) under conditioning c.
  tensor::Array operator()(const tensor::Array& c, const tensor::Array& s, const tensor::Array& t,
                           const tensor::Array& x);

  int in_channels, model_channels, out_channels, num_res_blocks, num_time_conds;
  tensor::nn::List<PocketTimestepEmbedder> time_embed;
  tensor::nn::Child<tensor::nn::Linear> cond_embed;
  tensor::nn::Child<tensor::nn::Linear> input_proj;
  tensor::nn::List<PocketResBlock> res_blocks;
  tensor::nn::Child<PocketFinalLayer> final_layer;
};

}  // namespace corvane
